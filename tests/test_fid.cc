// File identifiers: order, text form, parsing and the four-integer split.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "dc/fid_ops.h"
#include "platform/UDCException.h"

namespace {

// Checks the 24-byte identifier through its conversions to hex text and to four integers, in both
// directions, and through its ordering. Seq gives byte i the value i, so a swapped or shifted byte
// shows in the expected constants, while OneByte sets a single position to show how much that byte
// weighs in a comparison. The tests share no state.
fsf_fid Seq() {
    fsf_fid f;
    for (int i = 0; i < 24; ++i) f.bytes[i] = static_cast<unsigned char>(i);
    return f;
}

fsf_fid OneByte(int index, unsigned char value) {
    fsf_fid f{};
    f.bytes[index] = value;
    return f;
}

TEST(FidText, SequenceAndZero) {
    // 48 digits and the terminating NUL.
    char out[49];
    fsf_fid f = Seq();
    EXPECT_STREQ(fid2hex(&f, out), "000102030405060708090a0b0c0d0e0f1011121314151617");
    EXPECT_EQ(fid2str(f), "000102030405060708090a0b0c0d0e0f1011121314151617");
    fsf_fid z{};
    EXPECT_EQ(fid2str(z), std::string(48, '0'));
}

TEST(FidSplit, SequenceRoundTrip) {
    fsf_fid f = Seq();
    unsigned long long ints[4];
    unsigned long long* p = ints;
    GetIntForBlob(&f, &p);
    // Six bytes go into an integer, lowest byte first, so bytes 0 to 5 give 0x050403020100 and the
    // upper 16 bits stay zero.
    EXPECT_EQ(ints[0], 0x050403020100ULL);
    EXPECT_EQ(ints[1], 0x0b0a09080706ULL);
    EXPECT_EQ(ints[2], 0x11100f0e0d0cULL);
    EXPECT_EQ(ints[3], 0x171615141312ULL);
    fsf_fid back;
    GetBlobForInt(ints, &back);
    EXPECT_TRUE(back == f);
}

TEST(FidSplit, UpperBitsIgnored) {
    unsigned long long ints[4] = {0xffff000000000001ULL, 0, 0, 0};
    fsf_fid f;
    GetBlobForInt(ints, &f);
    const unsigned char want[6] = {1, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(want, want + 6, f.bytes));
}

TEST(FidOrder, WordsAreLittleEndian) {
    // Byte 7 is the top byte of word 0, so high counts as 1 << 56 against 1 for low, although its
    // text begins with 00 and low's with 01.
    fsf_fid low = OneByte(0, 1), high = OneByte(7, 1);
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_LT(fid2str(high), fid2str(low));  // text order differs
    fsf_fid a = Seq(), b = Seq();
    b.bytes[23] = 0xff;
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
    // Word 1 decides only when word 0 is equal.
    fsf_fid c = OneByte(8, 5), d = OneByte(0, 1);
    EXPECT_TRUE(c < d);
}

TEST(FidOrder, StrictWeakOrderOnRandomSet) {
    std::set<fsf_fid> s;
    unsigned seed = 7;
    for (int i = 0; i < 500; ++i) {
        fsf_fid f;
        for (auto& b : f.bytes) b = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
        s.insert(f);
        // Inserting the same value again must find it equivalent to the first, otherwise the set
        // would grow past 500.
        s.insert(f);
    }
    EXPECT_EQ(s.size(), 500u);
}

struct ParseCase {
    std::string text;
    bool ok;
    std::string messageOrHex;
};

TEST(FidParse, Table) {
    const std::string seq = "000102030405060708090a0b0c0d0e0f1011121314151617";
    // 46 digits are too short and 49 too long, but 47 pass: the lone last digit fills the low half
    // of its byte, so f reads as 0f. Letters beyond f are not refused either, as g0 comes out as
    // 70.
    const std::string d46 = seq.substr(0, 46), d47 = seq.substr(0, 46) + "f", d49 = seq + "0";
    std::string upper = seq;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<ParseCase> cases = {
        {"", false, "Invalid FID \"\": too short."},
        {d46, false, "Invalid FID \"" + d46 + "\": too short."},
        {d49, false, "Invalid FID \"" + d49 + "\": too long."},
        {seq, true, seq},
        {upper, true, seq},
        {d47, true, seq.substr(0, 46) + "0f"},
        {"g0" + seq.substr(2), true, "70" + seq.substr(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.ok) {
            EXPECT_EQ(fid2str(str2fid(c.text.c_str())), c.messageOrHex);
        } else {
            try {
                str2fid(c.text.c_str());
                ADD_FAILURE() << "no exception";
            } catch (const QzException& e) {
                EXPECT_EQ(e.getMessage(), c.messageOrHex);
                EXPECT_EQ(e.getFunction(), "str2fid");
                EXPECT_EQ(e.getCode(), -1);
            }
        }
    }
}

}  // namespace
