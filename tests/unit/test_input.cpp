// The archive input buffer: seeks, string reading in its four modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "../decode_harness.h"
#include "../run_options.h"

namespace {

// An open "zipfile" holding the given bytes, read through a fresh decode
// state's input; the readers' routines are called on it under their names.
class InputTest : public ::testing::Test {
protected:
    std::string path;
    member_harness h;
    zipfile zf;
    long &extra_bytes = zf.extra_bytes;
    member_info &record = h.record;
    block_reader &in = member_input(h.ds);
    uint8_t *const inbuf = in.inbuf;
    uint8_t *&inptr = in.inptr;
    int &incnt = in.incnt;
    long &cur_zipfile_bufstart = in.cur_zipfile_bufstart;
    long &csize = h.ds.csize;

    void open_bytes(const std::string &bytes)
    {
        char tmpl[] = "/tmp/qelvo-input-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        path = tmpl;
        zf.name = path.c_str();
        ASSERT_EQ(open_input_file(zf), 0);
        in.open(zf.fd);     // nothing buffered yet
        extra_bytes = 0;
        record = member_info{};
    }

    void TearDown() override
    {
        if (zf.fd >= 0)
            close(zf.fd);
        zf.fd = -1;
        if (!path.empty())
            unlink(path.c_str());
    }

    long position() const { return in.cur_zipfile_bufstart + (in.inptr - in.inbuf); }

    int seek_zipfile(long offset) { return ::seek_zipfile(zf, in, offset); }
    int seek_file_offset(long request) { return ::seek_file_offset(in, request); }
    int readbuf(char *buf, unsigned size) { return ::readbuf(in, buf, size); }
    int do_string(unsigned len, int mode) { return ::do_string(run_opt, in, len, mode); }
    int read_name(unsigned len) { return ::read_name(run_opt, in, len, entry); }
    zip_entry entry;
    int fetch_byte() { return ::fetch_byte(h.ds); }
};

std::string numbered(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

TEST_F(InputTest, SeekAddsExtraBytesAndSkipDoesNot)
{
    open_bytes(numbered(6000));
    extra_bytes = 1000;
    ASSERT_EQ(seek_zipfile(2000), 0);
    EXPECT_EQ(position(), 3000);
    EXPECT_EQ(cur_zipfile_bufstart, 2048);
    ASSERT_EQ(do_string(20, SKIP), ST_OK);
    EXPECT_EQ(position(), 3020);
    char c;
    ASSERT_EQ(readbuf(&c, 1), 1);
    EXPECT_EQ(c, 'a' + 3020 % 26);
    // Across a block boundary and back inside the block held.
    ASSERT_EQ(do_string(2000, SKIP), ST_OK);
    EXPECT_EQ(position(), 5021);
    ASSERT_EQ(seek_zipfile(4100 - 1000), 0);
    ASSERT_EQ(readbuf(&c, 1), 1);
    EXPECT_EQ(c, 'a' + 4100 % 26);
}

TEST_F(InputTest, SeekBeforeTheStartAndPastTheEnd)
{
    open_bytes(numbered(100));
    extra_bytes = -50;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(seek_zipfile(10), ST_BADERR);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error [" + path + "]:  attempt to seek before beginning of zipfile\n" + ReportMsg);
    extra_bytes = 0;
    EXPECT_EQ(seek_zipfile(5000), ST_EOF);
}

TEST_F(InputTest, BytesPastTheEndOfAShortLastBlockAreNeverData)
{
    // 3000 bytes: the second block holds 952.  Reading the first block
    // leaves its bytes in the buffer, past what the second one fills.
    open_bytes(numbered(3000));
    ASSERT_EQ(seek_zipfile(0), 0);
    ASSERT_EQ(seek_zipfile(2048 + 1000), 0);   // past the data, inside the block
    char c = 0;
    EXPECT_EQ(readbuf(&c, 1), 0);
    csize = 5;
    EXPECT_EQ(fetch_byte(), -1);
    // Back to a place in the same block, still past the data.
    ASSERT_EQ(seek_zipfile(2048 + 960), 0);
    EXPECT_EQ(readbuf(&c, 1), 0);
    EXPECT_EQ(fetch_byte(), -1);
    // A place inside the data is read as it is.
    ASSERT_EQ(seek_zipfile(2048 + 900), 0);
    ASSERT_EQ(readbuf(&c, 1), 1);
    EXPECT_EQ(c, 'a' + (2048 + 900) % 26);
}

TEST_F(InputTest, TheEndOfTheFileIsRememberedUntilTheNextSeek)
{
    open_bytes(numbered(3000));
    ASSERT_EQ(seek_zipfile(2048), 0);
    char buf[1000];
    EXPECT_EQ(readbuf(buf, sizeof buf), 952);
    // The file grows, but no read is made for the bytes that follow
    // until the input is positioned again.
    FILE *f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("XYZ", f);
    std::fclose(f);
    EXPECT_EQ(readbuf(buf, 1), 0);
    csize = 5;
    EXPECT_EQ(fetch_byte(), -1);
    EXPECT_EQ(csize, 4);
    EXPECT_EQ(incnt, 0);
    ASSERT_EQ(seek_zipfile(0), 0);
    ASSERT_EQ(seek_zipfile(3000), 0);
    ASSERT_EQ(readbuf(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "XYZ");
}

TEST_F(InputTest, LongNameIsTruncatedAndTheRestSkipped)
{
    std::string name = numbered(81);
    open_bytes(name + "Z");
    ASSERT_EQ(seek_zipfile(0), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_name(81), ST_WARN);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning:  filename too long--truncating.\n[ " + name.substr(0, 80) + " ]\n");
    EXPECT_EQ(entry.name, name.substr(0, 80));
    char c;
    ASSERT_EQ(readbuf(&c, 1), 1);
    EXPECT_EQ(c, 'Z');
}

TEST_F(InputTest, KeptNamesAreReadWhole)
{
    // The longest name a header can give, over many buffer refills.
    std::string name = numbered(65535);
    open_bytes(name + "Z");
    ASSERT_EQ(seek_zipfile(0), 0);
    K_flag = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_name(65535), ST_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    K_flag = 0;
    EXPECT_EQ(entry.name, name);
    char c;
    ASSERT_EQ(readbuf(&c, 1), 1);
    EXPECT_EQ(c, 'Z');
}

TEST_F(InputTest, NameCaseAndVolumeLabels)
{
    struct Case {
        const char *stored;
        int lowercase, label;
        const char *expected;
    } cases[] = {
        {"DIR/README.TXT", 1, 0, "dir/readme.txt"},
        {"DIR/README.TXT", 0, 0, "DIR/README.TXT"},
        {"DISK0001.LBL", 0, 1, "DISK0001LBL"},
        {"DISK01.LBL", 0, 1, "DISK01.LBL"},     // the dot is not the ninth character
        {"DISK0001.LBL", 0, 0, "DISK0001.LBL"},
    };
    for (const Case &c : cases) {
        open_bytes(c.stored);
        ASSERT_EQ(seek_zipfile(0), 0);
        entry.lowercase_name = c.lowercase;
        entry.is_volume_label = c.label;
        EXPECT_EQ(read_name(static_cast<unsigned>(std::string(c.stored).size())), ST_OK);
        EXPECT_EQ(entry.name, c.expected);
        TearDown();
    }
}

TEST_F(InputTest, NameCutOffByTheEndOfTheFile)
{
    open_bytes("short");
    ASSERT_EQ(seek_zipfile(0), 0);
    EXPECT_EQ(read_name(40), ST_OK);
    EXPECT_EQ(entry.name, "short");
    EXPECT_EQ(read_name(4), ST_EOF);
    EXPECT_EQ(entry.name, "short");     // what was read stays
    EXPECT_EQ(read_name(0), ST_OK);
    EXPECT_EQ(entry.name, "short");
}

TEST_F(InputTest, CommentDisplay)
{
    open_bytes(std::string("ab\r\ncd\r\r\x1b" "e\r", 10) + std::string("\0tail", 5));
    ASSERT_EQ(seek_zipfile(0), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(do_string(15, DISPLAY), ST_OK);
    // The CR kept after a dropped one is a control byte like ESC.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ab\ncd^M^[e\n");
    // Everything was consumed, also after the zero byte.
    EXPECT_EQ(position(), 15);
}

TEST_F(InputTest, CommentRunningPastTheEnd)
{
    open_bytes("visible");
    ASSERT_EQ(seek_zipfile(0), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(do_string(100, DISPLAY), ST_EOF);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "visible");
}

TEST_F(InputTest, ExtraFieldIsKeptAndCutOffBytesAreZeros)
{
    open_bytes(std::string("\x09\x00\x04\x00wxyz", 8));
    ASSERT_EQ(seek_zipfile(0), 0);
    std::vector<uint8_t> extra;
    ASSERT_EQ(read_extra(in, 6, extra), ST_OK);
    ASSERT_EQ(extra.size(), 6u);
    EXPECT_EQ(makeword(extra.data()), 9);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(extra.data()) + 4, 2), "wx");
    // Past the end of the file: what is there, then zeros.
    ASSERT_EQ(read_extra(in, 4, extra), ST_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(extra.data()), 4), std::string("yz\0\0", 4));
    EXPECT_EQ(read_extra(in, 4, extra), ST_EOF);
    EXPECT_EQ(read_extra(in, 0, extra), ST_OK);
    EXPECT_TRUE(extra.empty());
    EXPECT_EQ(do_string(3, 7), ST_OK);      // an unknown mode reads nothing
}

TEST(Fields, LittleEndian)
{
    const uint8_t b[] = {0x34, 0x12, 0x78, 0x56, 0xff};
    EXPECT_EQ(makeword(b), 0x1234);
    EXPECT_EQ(makelong(b), 0x56781234u);
    EXPECT_EQ(makelong(b + 1), 0xff567812u);
}

}  // namespace

// Decryption is a layer of its own: the reader's block keeps the file's
// bytes, so positioning on it again finds them as the file has them.
TEST_F(InputTest, DecryptionLeavesTheBlockAsTheFileHasIt)
{
    open_bytes(std::string(3000, 'z'));
    ASSERT_EQ(seek_file_offset(10), ST_OK);
    traditional_source layer(in);
    init_keys(layer.keys(), "pw");
    layer.start(100);
    std::string plain(reinterpret_cast<const char *>(layer.inptr), 100);
    EXPECT_NE(plain, std::string(100, 'z'));
    EXPECT_EQ(layer.incnt, INBUFSIZ - 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(inbuf), INBUFSIZ), std::string(INBUFSIZ, 'z'));
    ASSERT_EQ(seek_file_offset(20), ST_OK);
    EXPECT_EQ(*inptr, 'z');
}

namespace {

// Bytes whose pattern does not repeat with the block or the read-ahead.
std::string patterned(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7) ^ (i >> 11) ^ (i >> 18));
    return s;
}

// Three read-aheads and a short last block.
constexpr long BIG_FILE = 3 * block_reader::READ_AHEAD + 1234;

}  // namespace

// Whatever the read-ahead holds, the buffer moves as single block reads
// would move it: after k bytes read from o, the block of the last byte is
// held, with the rest of it still to come.
TEST_F(InputTest, ReadAheadGivesWhatSingleBlockReadsGive)
{
    const std::string file = patterned(BIG_FILE);
    open_bytes(file);
    const long ra = block_reader::READ_AHEAD;
    const long starts[] = {0, 1, 2047, 2048, ra - 2048 + 5, ra - 1, ra, ra + 1,
                           2 * ra - 3, BIG_FILE - 3000, BIG_FILE - 1300, BIG_FILE - 1};
    const unsigned sizes[] = {1, 2048, 5000, 300000};
    std::string buf(300000, '\0');
    for (long o : starts) {
        for (unsigned k : sizes) {
            SCOPED_TRACE("from " + std::to_string(o) + ", " + std::to_string(k) + " bytes");
            ASSERT_EQ(seek_file_offset(o), ST_OK);
            const long want = std::min<long>(k, BIG_FILE - o);
            ASSERT_EQ(readbuf(buf.data(), k), want);
            EXPECT_EQ(buf.compare(0, static_cast<size_t>(want), file, static_cast<size_t>(o),
                                  static_cast<size_t>(want)), 0);
            const long p = o + want;
            EXPECT_EQ(position(), p);
            const long block = (p - 1) / INBUFSIZ * INBUFSIZ;
            EXPECT_EQ(cur_zipfile_bufstart, block);
            EXPECT_EQ(incnt, std::min<long>(INBUFSIZ, BIG_FILE - block) - (p - block));
        }
    }
}

// Taking n bytes straight from the read-ahead leaves the reader as reading
// them through the buffer does: the same block held, the same place in it.
TEST_F(InputTest, TakingBlocksFromTheReadAheadIsReadingThem)
{
    const std::string file = patterned(BIG_FILE);
    open_bytes(file);
    const long ra = block_reader::READ_AHEAD;
    const long starts[] = {0, 40 * 2048, ra - 2048, ra, BIG_FILE / 2048 * 2048 - 4096};
    const long counts[] = {1, 2047, 2048, 2049, 32768, 100001, ra};
    std::string buf(static_cast<size_t>(ra), '\0');
    for (long o : starts) {
        for (long n : counts) {
            SCOPED_TRACE("from " + std::to_string(o) + ", " + std::to_string(n) + " bytes");
            // The block at o is used up, as a member's copy leaves it.
            ASSERT_EQ(seek_file_offset(o), ST_OK);
            ASSERT_EQ(readbuf(buf.data(), INBUFSIZ), INBUFSIZ);
            ASSERT_EQ(incnt, 0);
            const uint8_t *ahead = nullptr;
            const long avail = reader_peek_blocks(in, &ahead);
            ASSERT_GE(avail, INBUFSIZ);
            EXPECT_EQ(avail % INBUFSIZ, 0);
            EXPECT_LE(o + INBUFSIZ + avail, BIG_FILE);
            EXPECT_EQ(std::memcmp(ahead, file.data() + o + INBUFSIZ, static_cast<size_t>(avail)), 0);
            if (n > avail)
                continue;
            reader_take_blocks(in, n);
            const long taken_pos = position();
            const long taken_start = cur_zipfile_bufstart;
            const int taken_cnt = incnt;
            const std::string taken_block(reinterpret_cast<char *>(inbuf), INBUFSIZ);

            ASSERT_EQ(seek_file_offset(o), ST_OK);
            ASSERT_EQ(readbuf(buf.data(), INBUFSIZ), INBUFSIZ);
            ASSERT_EQ(readbuf(buf.data(), static_cast<unsigned>(n)), n);
            EXPECT_EQ(taken_pos, position());
            EXPECT_EQ(taken_pos, o + INBUFSIZ + n);
            EXPECT_EQ(taken_start, cur_zipfile_bufstart);
            EXPECT_EQ(taken_cnt, incnt);
            EXPECT_EQ(taken_block, std::string(reinterpret_cast<char *>(inbuf), INBUFSIZ));
        }
    }
    // Fewer than a block's bytes left, or the end of the file met: nothing
    // comes straight, the careful path reads what there is.
    const long last = BIG_FILE / 2048 * 2048;
    ASSERT_EQ(seek_file_offset(last - 2048), ST_OK);
    ASSERT_EQ(readbuf(buf.data(), INBUFSIZ), INBUFSIZ);
    const uint8_t *ahead = nullptr;
    EXPECT_EQ(reader_peek_blocks(in, &ahead), 0);
    ASSERT_EQ(readbuf(buf.data(), 2000), BIG_FILE - last);
    EXPECT_EQ(reader_peek_blocks(in, &ahead), 0);
}
