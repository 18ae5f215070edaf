/*
 * A parameter that selects one row of a fixed table of P3Row entries; kind holds the row count and
 * index_ the selected row, or kNoRow. Rows are found by exact key, and getText and column return a
 * row's key, text (translated with PF_XLATE) or value. SNMP serves either the row number or, with
 * PF_KEYTEXT, the key text, and a SET runs reserve, action, commit and undo, with undo restoring
 * the row kept in saved_.
 */
#include "applog.h"
#include "param.h"
#include "param_deps.h"
#include "param_snmp.h"
#include <climits>
#include <cstring>
#include <strings.h>

P3List::P3List(const char* name_, const char* dflt, int rows, P3Row* table_, uint32_t flags_)
    : Param(name_, rows, table_, flags_), rows_(table_), index_(kNoRow)
{
    // A default that matches no key leaves index_ at kNoRow.
    if (dflt)
        index_ = indexOf(dflt);
}

int P3List::indexOf(const char* k) const
{
    if (!k)
        return kNoRow;
    // Rows with a null key are never matched.
    for (int i = 0; i < kind; ++i)
        if (rows_[i].key && !std::strcmp(rows_[i].key, k))
            return i;
    return kNoRow;
}

bool P3List::check(const char* text)
{
    // Exact, case-sensitive match through indexOf; is() compares without regard to case.
    return indexOf(text) != kNoRow;
}

int P3List::current()
{
    lock();
    int32_t i = index_;
    unlock();
    return i;
}

void P3List::select(int32_t row)
{
    lock();
    if (row != index_) {
        index_ = row;
        setChanged(true);
    }
    unlock();
}

bool P3List::set(const char* text, int length)
{
    if (!text)
        return false;
    std::string t = length < 0 ? std::string(text) : std::string(text, size_t(length));
    int row = indexOf(t.c_str());
    if (row == kNoRow)
        return false;
    select(row);
    return true;
}

int P3List::getText(uint32_t selector, char* buf, size_t size)
{
    // kDisplay selects the text column and wins over kValue, which selects the value column;
    // otherwise the key column is used.
    int col = (selector & kDisplay) ? 1 : (selector & kValue) ? 2 : 0;
    uint32_t row;
    // With kCurrent the current row is used; with kDisplay or kValue the row is the low 16 bits;
    // otherwise the whole selector is the row.
    if (selector & kCurrent)
        row = uint32_t(current());
    else if (selector & (kDisplay | kValue))
        row = selector & 0xffff;
    else
        row = selector;
    // The unsigned compare also refuses negative rows; the error is logged and 0 returned.
    if (row >= uint32_t(kind)) {
        LOGF_ERROR("params", kLogConsole, "ERROR P3List:%s nix:%d ill base idx:x%08x > %#x", name,
                   int(selector >> 31), row, unsigned(kind));
        return 0;
    }
    const P3Row& r = rows_[row];
    const char* t = col == 0 ? r.key : col == 1 ? r.text : r.value;
    if (!t)
        t = "";
    if (col == 1 && (getFlags() & PF_XLATE) && *t)
        t = paramXlate(t);
    // A null buffer returns 0 after the lookup.
    if (!buf)
        return 0;
    size_t n = std::strlen(t);
    // The copy is cut at size, and the NUL is added only when it fits; "eth0" into 4 bytes gives 4
    // bytes and no NUL.
    if (n > size)
        n = size;
    std::memcpy(buf, t, n);
    if (n < size)
        buf[n] = 0;
    return int(n);
}

int P3List::toString(char* buf, size_t size, bool)
{
    return getText(kCurrent, buf, size);
}

std::string P3List::column(int col)
{
    uint32_t row = uint32_t(current());
    // No selected row gives an empty string.
    if (row >= uint32_t(kind))
        return std::string();
    const P3Row& r = rows_[row];
    const char* t = col == 0 ? r.key : col == 1 ? r.text : r.value;
    if (!t)
        return std::string();
    if (col == 1 && (getFlags() & PF_XLATE) && *t)
        t = paramXlate(t);
    return t;
}

std::string P3List::key()
{
    return column(0);
}

std::string P3List::currentText()
{
    return column(1);
}

std::string P3List::currentValue()
{
    return column(2);
}

int P3List::print(FILE* f)
{
    std::string k = key();
    if (k.empty())
        return 0;
    return fputs(k.c_str(), f) < 0 ? 0 : int(k.size());
}

std::string P3List::stored()
{
    return key();
}

bool P3List::hasValue()
{
    // A negative index turns into a large unsigned value, so kNoRow counts as no value if it is
    // negative.
    return uint32_t(current()) < uint32_t(kind);
}

int P3List::count()
{
    return kind;
}

bool P3List::is(const char* text)
{
    uint32_t row = uint32_t(current());
    return text && row < uint32_t(kind) && rows_[row].key && !strcasecmp(rows_[row].key, text);
}

bool P3List::isOneOf(const char* const* list)
{
    for (; list && *list; ++list)
        if (is(*list))
            return true;
    return false;
}

bool P3List::getBySnmp(void* buf, size_t size, size_t* length)
{
    if (getFlags() & (PF_HIDDEN | PF_NOSNMP))
        return false;
    int32_t row = current();
    if (uint32_t(row) >= uint32_t(kind) || !buf)
        return false;
    // The key goes out without a NUL and is refused when it is longer than the buffer.
    if (getFlags() & PF_KEYTEXT) {
        const char* k = rows_[row].key ? rows_[row].key : "";
        size_t n = std::strlen(k);
        if (n > size)
            return false;
        std::memcpy(buf, k, n);
        if (length)
            *length = n;
        return true;
    }
    // Otherwise the row number goes out as a host-order int32.
    if (size < sizeof row)
        return false;
    std::memcpy(buf, &row, sizeof row);
    if (length)
        *length = sizeof row;
    return true;
}

int P3List::setBySnmp(int mode, const void* value, int type, size_t length)
{
    bool keyText = getFlags() & PF_KEYTEXT;
    switch (mode) {
    case psnmp::kReserve1: {
        if (getFlags() & (PF_HIDDEN | PF_NOSNMP))
            return psnmp::kNoSuchName;
        if (keyText) {
            if (type != psnmp::kOctetStr)
                return psnmp::kWrongType;
            return snmpTextValue(*this, value, length);
        }
        long v = 0;
        int rc = snmpInteger(value, type, length, &v);
        if (rc)
            return rc;
        // A row number outside the table or a row without a key is a wrong value.
        return v < 0 || v >= kind || !rows_[v].key ? psnmp::kWrongValue : 0;
    }
    case psnmp::kAction: {
        saved_ = current();
        if (keyText) {
            set(static_cast<const char*>(value), int(length));
            return 0;
        }
        long v = 0;
        if (snmpInteger(value, type, length, &v) || v < 0 || v >= kind || !rows_[v].key)
            return psnmp::kWrongValue;
        select(int32_t(v));
        return 0;
    }
    case psnmp::kCommit:
        return snmpCommit();
    case psnmp::kUndo:
        // Undo acts only when saved_ is a valid row, and it clears the changed mark only when the
        // row actually moves back.
        if (uint32_t(saved_) < uint32_t(kind)) {
            lock();
            bool differs = saved_ != index_;
            if (differs)
                index_ = saved_;
            unlock();
            if (differs)
                setChanged(false);
        }
        return 0;
    default:
        return 0;
    }
}
