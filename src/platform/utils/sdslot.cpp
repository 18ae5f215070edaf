#include "sdslot.h"
#include <cstring>

SdSlot SdCard::slots;
std::atomic<int> SdCard::tid{0};

int sdSlotState()
{
    return SdCard::slots.state.load();
}

std::mutex& sdSlotMutex()
{
    static std::mutex m;
    return m;
}

std::mutex& sdCardMutex()
{
    static std::mutex m;
    return m;
}

SdSlotView sdSlotView()
{
    std::lock_guard<std::mutex> g(sdSlotMutex());
    const SdSlot& s = SdCard::slots;
    SdSlotView v{};
    v.kind = s.kind;
    v.state = s.state.load();
    v.mounted = s.mounted;
    v.staleMount = s.staleMount;
    std::memcpy(v.host, s.host, sizeof v.host);
    std::memcpy(v.name, s.name, sizeof v.name);
    std::memcpy(v.cardId, s.cardId, sizeof v.cardId);
    std::memcpy(v.label, s.label, sizeof v.label);
    return v;
}

bool withWritableCard(const std::function<bool()>& fn)
{
    std::lock_guard<std::mutex> g(sdCardMutex());
    if (SdCard::slots.state.load() != SD_WRITABLE)
        return false;
    return fn();
}
