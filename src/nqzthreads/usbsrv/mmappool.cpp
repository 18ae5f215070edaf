// Transfer buffers: mappings of the owner's usbfs handle, reused by exact
// size, so the kernel needs no copy for large transfers; heap buffers below
// the mapping size, a few of them kept for the next pieces.
#include "devtable.h"
#include <cstdlib>
#include <iterator>
#include <cstring>

namespace {
constexpr int kHeader = 8;  // {mapping size, use count}

uint32_t* header(uint8_t* m)
{
    return reinterpret_cast<uint32_t*>(m);
}

bool fromPool(int size)
{
    return MinMMap > 0 && size >= MinMMap;
}
}  // namespace

void* UsbDev::allocUrbBuffer(int size)
{
    if (size <= 0 || !fs)
        return nullptr;
    if (!fromPool(size)) {
        pthread_mutex_lock(&poolMutex);
        for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
            if (it->size == size) {
                void* b = it->buffer;
                spare_.erase(std::next(it).base());
                pthread_mutex_unlock(&poolMutex);
                return b;
            }
        }
        pthread_mutex_unlock(&poolMutex);
        return std::malloc(size_t(size));
    }
    uint32_t m = uint32_t(size) + kHeader;
    uint8_t* map = nullptr;
    pthread_mutex_lock(&poolMutex);
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
        if (header(*it)[0] == m) {
            map = *it;
            pool_.erase(it);
            ++header(map)[1];
            break;
        }
    }
    pthread_mutex_unlock(&poolMutex);
    if (!map) {
        map = static_cast<uint8_t*>(fs->mapBuffer(m));
        if (!map)
            return nullptr;
        header(map)[0] = m;
        header(map)[1] = 1;
    }
    return map + kHeader;
}

void UsbDev::freeUrbBuffer(void* buffer, int size)
{
    if (!buffer)
        return;
    if (!fromPool(size)) {
        pthread_mutex_lock(&poolMutex);
        // With the handle closed nobody frees the spares any more.
        const bool keep = fs && size > 0 && int(spare_.size()) < kMaxSpareBuffers;
        if (keep)
            spare_.push_back({buffer, size});
        pthread_mutex_unlock(&poolMutex);
        if (!keep)
            std::free(buffer);
        return;
    }
    uint8_t* map = static_cast<uint8_t*>(buffer) - kHeader;
    uint32_t m = uint32_t(size) + kHeader;
    pthread_mutex_lock(&poolMutex);
    uint32_t had = header(map)[0];
    if (int(pool_.size()) > kMaxPoolMaps || had != m || !fs) {
        if (fs)
            fs->unmapBuffer(map, had);
    } else {
        pool_.push_back(map);
        if (int(pool_.size()) == kMaxPoolMaps) {
            uint8_t* oldest = pool_.front();
            pool_.erase(pool_.begin());
            fs->unmapBuffer(oldest, header(oldest)[0]);
        }
    }
    pthread_mutex_unlock(&poolMutex);
}

void UsbDev::unmapPool()
{
    pthread_mutex_lock(&poolMutex);
    for (uint8_t* map : pool_)
        if (fs)
            fs->unmapBuffer(map, header(map)[0]);
    pool_.clear();
    for (const Spare& b : spare_)
        std::free(b.buffer);
    spare_.clear();
    pthread_mutex_unlock(&poolMutex);
}

int UsbDev::spareCount()
{
    pthread_mutex_lock(&poolMutex);
    int n = int(spare_.size());
    pthread_mutex_unlock(&poolMutex);
    return n;
}

int UsbDev::poolSize()
{
    pthread_mutex_lock(&poolMutex);
    int n = int(pool_.size());
    pthread_mutex_unlock(&poolMutex);
    return n;
}

std::vector<UsbDev::PoolMap> UsbDev::poolMaps()
{
    std::vector<PoolMap> out;
    pthread_mutex_lock(&poolMutex);
    for (uint8_t* m : pool_)
        out.push_back({m, int(header(m)[1]), int(header(m)[0])});
    pthread_mutex_unlock(&poolMutex);
    return out;
}
