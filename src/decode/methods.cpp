// The table of compression methods and each method's entry to its decoder,
// with the messages its failures give.
#include "decode/methods.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "decode/decode.h"
#include "decode/inflate_chunks.h"
#include "decode/stream_methods.h"
#include "decode/stream_threads.h"

namespace {

const char LengthMsg[] =
    "%s  %s:  %ld bytes required to uncompress to %lu bytes;\n"
    "       %s   supposed to require %lu bytes%s%s%s\n";

// Reports a decoder's failure: e is 3 for lack of memory, anything else
// for invalid data.  Quiet runs name the member in the text itself.
int method_failure(decode_state &ds, int e, const char *quiet_mem, const char *quiet_bad,
                   const char *mem, const char *bad)
{
    if (ds.qflag)
        ds.msg->errf("  error:  %s%s\n", e == 3 ? quiet_mem : quiet_bad, shown(ds.name).c_str());
    else
        ds.msg->errf("\n  error:  %s\n", e == 3 ? mem : bad);
    return e == 3 ? ST_MEMLOW : ST_ERR;
}

int decode_stored(decode_state &ds)
{
    if (copy_stored(ds) != 0)
        return method_failure(ds, 3, "not enough memory to extract ", "",
                              "not enough memory for extraction", "");
    return ST_OK;
}

int decode_shrunk(decode_state &ds)
{
    int r = unshrink(ds);
    if (r != ST_OK) {
        if (ds.qflag)
            ds.msg->errf("  error:  not enough memory to unshrink %s\n", shown(ds.name).c_str());
        else
            ds.msg->errf("\n  error:  not enough memory for unshrink operation\n");
    }
    return r;
}

int decode_reduced(decode_state &ds)
{
    if (unreduce(ds) != 0)
        return method_failure(ds, 3, "not enough memory to unreduce ", "",
                              "not enough memory for unreduce operation", "");
    return ST_OK;
}

int decode_imploded(decode_state &ds)
{
    const local_file_hdr &lrec = ds.lrec;
    int e = explode(ds);
    // A stream cut short at the declared size is reported as such by the
    // caller, not by the sizes explode did not get to use.
    if (ds.out_overrun)
        return ST_OK;
    if (e == 5) {
        bool warn = static_cast<long>(lrec.compressed_size) >= ds.used_csize;
        ds.msg->errf(LengthMsg, ds.qflag ? "" : "\n", warn ? "warning" : "error", ds.used_csize,
                     static_cast<unsigned long>(lrec.uncompressed_size), warn ? "  " : "",
                     static_cast<unsigned long>(lrec.compressed_size), ds.qflag ? " [" : "",
                     ds.qflag ? shown(ds.name).c_str() : "", ds.qflag ? "]" : ".");
        return warn ? ST_WARN : ST_ERR;
    }
    if (e != 0)
        return method_failure(ds, e, "not enough memory to explode ",
                              "invalid compressed (imploded) data for ",
                              "not enough memory for explode operation",
                              "invalid compressed data for explode format");
    return ST_OK;
}

int decode_deflated(decode_state &ds)
{
    int e = 0;
    if (!inflate_chunked(ds, false, &e))
        e = inflate(ds);
    ds.out_skip = 0;
    // A stream cut short at the declared size is reported as such by the caller.
    if (e != 0 && !ds.out_overrun)
        return method_failure(ds, e, "not enough memory to inflate ",
                              "invalid compressed (deflated) data for ",
                              "not enough memory for inflate operation",
                              "invalid compressed data for inflate format");
    return ST_OK;
}

int decode_deflated64(decode_state &ds)
{
    int e = 0;
    if (!inflate_chunked(ds, true, &e))
        e = inflate(ds, true);
    ds.out_skip = 0;
    if (e != 0 && !ds.out_overrun)
        return method_failure(ds, e, "not enough memory to inflate (Deflate64) ",
                              "invalid compressed (Deflate64) data for ",
                              "not enough memory for Deflate64 inflate operation",
                              "invalid compressed data for Deflate64 format");
    return ST_OK;
}

// A size in the largest unit that holds it whole.
std::string size_text(uint64_t n)
{
    static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    unsigned u = 0;
    while (u + 1 < std::size(units) && n >= 1024 && n % 1024 == 0) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(n), units[u]);
    return buf;
}

// Methods 12, 14, 95, 93 and 20: a library's decoder, whose failures are
// said as inflate's are, naming the method and what the library found.
int decode_by_library(decode_state &ds)
{
    stream_outcome o;
    if (!decode_stream_threaded(ds, &o))
        o = decode_stream_member(ds);
    ds.out_skip = 0;
    const char *method = method_of(ds.lrec.method)->report_name;
    switch (o.status) {
    case stream_status::stream_end:
        return ST_OK;
    case stream_status::no_memory:
        if (ds.qflag)
            ds.msg->errf("  error:  not enough memory to decode (%s) %s\n", method,
                         shown(ds.name).c_str());
        else
            ds.msg->errf("\n  error:  not enough memory for %s decoding\n", method);
        return ST_MEMLOW;
    case stream_status::memory_bound: {
        // Refused before the library allocates it: a header alone asks.
        const std::string asked = size_text(o.wanted);
        const std::string bound = size_text(STREAM_DICTIONARY_BOUND);
        if (ds.qflag)
            ds.msg->errf("  error:  %s data of %s needs %s of memory, more than the %s allowed\n",
                         method, shown(ds.name).c_str(), asked.c_str(), bound.c_str());
        else
            ds.msg->errf("\n  error:  %s data needs %s of memory, more than the %s allowed\n",
                         method, asked.c_str(), bound.c_str());
        // The archive asks for what no run here is given: refused as data.
        return ST_ERR;
    }
    default:
        if (ds.qflag)
            ds.msg->errf("  error:  invalid compressed (%s) data for %s (%s)\n", method,
                         shown(ds.name).c_str(), o.reason);
        else
            ds.msg->errf("\n  error:  invalid compressed data for %s format (%s)\n", method,
                         o.reason);
        return ST_ERR;
    }
}

// A '#' in a listing's name stands for a part that the general-purpose
// flags give: imploding's dictionary (bit 1: 8K, else 4K) and its trees
// (bit 2: 3, else 2), deflating's level (bits 1 and 2).
const method_row methods[] = {
    {0, "extracting", "Stored", "none (stored)", "stor", 10, true, true, decode_stored},
    {1, "unshrinking", "Shrunk", "shrunk", "shrk", 10, true, false, decode_shrunk},
    {2, "unreducing", "Reduce1", "reduced (factor 1)", "re:1", 10, true, false, decode_reduced},
    {3, "unreducing", "Reduce2", "reduced (factor 2)", "re:2", 10, true, false, decode_reduced},
    {4, "unreducing", "Reduce3", "reduced (factor 3)", "re:3", 10, true, false, decode_reduced},
    {5, "unreducing", "Reduce4", "reduced (factor 4)", "re:4", 10, true, false, decode_reduced},
    {6, "exploding", "Implode", "imploded", "i#:#", 10, true, false, decode_imploded},
    // Tokenizing was defined but never given a public format to decode.
    {7, nullptr, "Token", "tokenized", "tokn", 10, false, false, nullptr},
    {8, "inflating", "Defl:#", "deflated", "def#", 20, true, false, decode_deflated},
    // Deflate64 has deflate's level bits.
    {9, "inflating", "Def64:#", "Deflate64", "d64#", 21, true, false, decode_deflated64},
    {12, "bunzipping", "BZip2", "bzip2", "bzp2", 46, QELVO_HAVE_BZIP2, false, decode_by_library},
    {14, "unLZMAing", "LZMA", "LZMA", "lzma", 63, QELVO_HAVE_LZMA, false, decode_by_library},
    // 20 is the number zstd had before 93 was assigned to it.
    {20, "unzstding", "Zstd", "zstd", "zstd", 63, QELVO_HAVE_ZSTD, false, decode_by_library},
    {93, "unzstding", "Zstd", "zstd", "zstd", 63, QELVO_HAVE_ZSTD, false, decode_by_library},
    {95, "unxzing", "XZ", "xz", "xz  ", 63, QELVO_HAVE_LZMA, false, decode_by_library},
    // Known, and not decoded here.
    {96, nullptr, "JPEG", "JPEG", "jpeg", 63, false, false, nullptr},
    {97, nullptr, "WavPack", "WavPack", "wavp", 63, false, false, nullptr},
    {98, nullptr, "PPMd", "PPMd", "ppmd", 63, false, false, nullptr},
};

}  // namespace

const method_row *method_of(unsigned method)
{
    for (const method_row &row : methods)
        if (row.id == method)
            return &row;
    return nullptr;
}

unsigned highest_decoded_version()
{
    unsigned v = 0;
    for (const method_row &row : methods)
        if (method_decoded(&row) && row.version_needed > v)
            v = row.version_needed;
    return v;
}

unsigned version_decoded(const method_row *row)
{
    if (method_decoded(row) && later_method(row))
        return highest_decoded_version();
    unsigned v = 0;
    for (const method_row &r : methods)
        if (method_decoded(&r) && !later_method(&r) && r.version_needed > v)
            v = r.version_needed;
    return v;
}

const char *method_name(method_listing listing, unsigned method, unsigned flags, char *buf,
                        size_t size)
{
    const method_row *row = method_of(method);
    if (!row) {
        const char *format = listing == method_listing::COLUMN ? "Unk:%03u"
                             : listing == method_listing::REPORT ? "unknown (%u)"
                                                                 : "u%03u";
        std::snprintf(buf, size, format, method);
        return buf;
    }
    const char *name = listing == method_listing::COLUMN ? row->column_name
                       : listing == method_listing::REPORT ? row->report_name
                                                           : row->line_name;
    char marks[2] = {' ', ' '};
    if (row->id == 6) {
        marks[0] = (flags & 0x02) ? '8' : '4';
        marks[1] = (flags & 0x04) ? '3' : '2';
    } else if (row->id == 8 || row->id == 9) {
        marks[0] = "NXFS"[(flags >> 1) & 3];
    }
    size_t n = 0, mark = 0;
    for (; name[n] && n + 1 < size; ++n)
        buf[n] = name[n] == '#' && mark < std::size(marks) ? marks[mark++] : name[n];
    buf[n] = '\0';
    return buf;
}
