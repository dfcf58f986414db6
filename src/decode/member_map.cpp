// The member's data mapped (see member_map.h).
#include "decode/member_map.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decode/decode.h"

member_map::member_map(const decode_state &ds)
{
    int fd = -1;
    long data_start = 0;
    if (!ds.in || ds.csize <= 0 || !ds.in->file_place(&fd, &data_start) || data_start < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < data_start + ds.csize)
        return;
    const long page = sysconf(_SC_PAGESIZE);
    const long map_start = data_start / page * page;
    const size_t len = static_cast<size_t>(data_start + ds.csize - map_start);
    void *map = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, map_start);
    if (map == MAP_FAILED)
        return;
    map_ = map;
    map_len_ = len;
    lead_ = static_cast<size_t>(data_start - map_start);
    data_ = static_cast<const uint8_t *>(map) + lead_;
    size_ = static_cast<size_t>(ds.csize);
}

member_map::~member_map()
{
    if (map_)
        munmap(map_, map_len_);
}

void member_map::done_to(size_t n)
{
    // In steps of a few megabytes: each call costs the kernel a walk of
    // the pages.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t upto = (lead_ + n) / page * page;
    if (map_ && upto > given_back_ + (2u << 20) && upto <= map_len_) {
        madvise(static_cast<uint8_t *>(map_) + given_back_, upto - given_back_, MADV_DONTNEED);
        given_back_ = upto;
    }
}
