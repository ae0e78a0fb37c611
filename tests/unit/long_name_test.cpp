#include "volume/fat/long_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "volume/fat/code_page.h"
#include "volume/fat/directory_entry.h"
#include "volume/layout.h"
#include "volume/model/shown_name.h"

namespace fatscope {
namespace {

using namespace layout;

// A short entry with the 11 name bytes `name11`.
std::vector<uint8_t> ShortEntry(const char* name11) {
  std::vector<uint8_t> e(dir::kEntrySize, 0);
  std::memcpy(e.data(), name11, dir::kNameSize);
  e[dir::kAttributes] = dir::kArchive;
  return e;
}

// The slots of `units` (UTF-16) in the order stored, as a writer makes them:
// a NUL after the name when there is room, 0xFFFF after that.
std::vector<LongNameSlot> Slots(const std::u16string& units, uint8_t checksum) {
  std::vector<uint16_t> all(units.begin(), units.end());
  if (all.size() % lfn::kUnitsPerSlot) all.push_back(0);
  while (all.size() % lfn::kUnitsPerSlot) all.push_back(0xFFFF);
  const size_t count = all.size() / lfn::kUnitsPerSlot;
  std::vector<LongNameSlot> out(count);
  for (size_t s = 0; s < count; ++s) {
    LongNameSlot& slot = out[count - 1 - s];  // the last piece is stored first
    std::memset(slot.Raw, 0, sizeof slot.Raw);
    slot.Raw[lfn::kOrder] = static_cast<uint8_t>((s + 1) | (s + 1 == count ? lfn::kLastSlot : 0));
    slot.Raw[dir::kAttributes] = dir::kLongName;
    slot.Raw[lfn::kChecksum] = checksum;
    for (size_t i = 0; i < lfn::kUnitsPerSlot; ++i) {
      const uint16_t u = all[s * lfn::kUnitsPerSlot + i];
      const size_t at = i < 5    ? lfn::kName1 + 2 * i
                        : i < 11 ? lfn::kName2 + 2 * (i - 5)
                                 : lfn::kName3 + 2 * (i - 11);
      slot.Raw[at] = static_cast<uint8_t>(u);
      slot.Raw[at + 1] = static_cast<uint8_t>(u >> 8);
    }
  }
  return out;
}

std::string LongName(const std::vector<LongNameSlot>& slots, uint8_t checksum, uint64_t seen = 0) {
  char out[kLongNameTextMax];
  const LongNameSlots held{slots.data(), slots.size(), seen ? seen : slots.size()};
  return std::string(out, PutLongName(out, held, checksum));
}

const auto kEntry = ShortEntry("LONGFI~1DAT");
const uint8_t kSum = ShortNameChecksum(kEntry.data());

TEST(LongName, DecodesSoundSetsToUtf8) {
  const struct {
    std::u16string units;
    const char* utf8;
  } cases[] = {
      {u"long file name 1.data", "long file name 1.data"},
      {u"exactly13char", "exactly13char"},                            // no NUL: fills one slot
      {u"exactly 26 characters long", "exactly 26 characters long"},  // two full slots
      {u"R\u00e9sum\u00e9", "R\xC3\xA9sum\xC3\xA9"},
      {u"\u65e5\u672c\u8a9e", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      {u"a\U0001F600b",
       "a\xF0\x9F\x98\x80"
       "b"},  // a surrogate pair
      // A lone surrogate keeps its value, apart from U+FFFD itself.
      {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xED\xA0\x80y"},  // lone high
      {std::u16string(u"x") + char16_t(0xDC00), "x\xED\xB0\x80"},          // lone low
      {std::u16string(u"x") + char16_t(0xD83D), "x\xED\xA0\xBD"},          // high at the end
      {std::u16string(u"x") + char16_t(0xD800) + char16_t(0xD800) + u"y",
       "x\xED\xA0\x80\xED\xA0\x80y"},  // two highs
      {u"x\uFFFD", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(LongName(Slots(c.units, kSum), kSum), c.utf8);
}

TEST(LongName, BrokenSetsGiveNoName) {
  const auto good = Slots(u"a name of three slots, more or less", kSum);
  ASSERT_EQ(good.size(), 3u);
  EXPECT_EQ(LongName(good, kSum), "a name of three slots, more or less");

  auto badSum = good;
  badSum[1].Raw[lfn::kChecksum] ^= 1;
  EXPECT_EQ(LongName(badSum, kSum), "");
  EXPECT_EQ(LongName(good, kSum ^ 1), "");  // the short name was changed

  auto swapped = good;
  std::swap(swapped[1], swapped[2]);  // sequence 1 before 2
  EXPECT_EQ(LongName(swapped, kSum), "");

  auto noFirst = good;
  noFirst[0].Raw[lfn::kOrder] = 3;  // kLastSlot lost
  EXPECT_EQ(LongName(noFirst, kSum), "");

  const std::vector<LongNameSlot> tail(good.begin() + 1, good.end());  // the first slot gone
  EXPECT_EQ(LongName(tail, kSum), "");

  // Orphans before a sound set play no part.
  auto orphaned = Slots(u"orphan", kSum ^ 7);
  orphaned.insert(orphaned.end(), good.begin(), good.end());
  EXPECT_EQ(LongName(orphaned, kSum), "a name of three slots, more or less");

  EXPECT_EQ(LongName(Slots(u"", kSum), kSum), "");  // an empty name
}

TEST(LongName, SetsLongerThanTwentySlotsAreIgnored) {
  const std::u16string units(13 * 21, u'x');
  auto slots = Slots(units, kSum);
  ASSERT_EQ(slots.size(), 21u);
  // The walk keeps the last 20 and counts the slots it saw.
  const std::vector<LongNameSlot> held(slots.begin() + 1, slots.end());
  EXPECT_EQ(LongName(held, kSum, 21), "");
  EXPECT_EQ(LongName(Slots(std::u16string(13 * 20, u'y'), kSum), kSum), std::string(13 * 20, 'y'));
}

TEST(DeletedLongName, RecoversTheNameAndTheFirstByte) {
  auto slots = Slots(u"doomed long name.txt", kSum);
  for (auto& s : slots) s.Raw[lfn::kOrder] = dir::kDeleted;
  auto deleted = kEntry;
  deleted[0] = dir::kDeleted;
  char out[kLongNameTextMax];
  uint8_t first = 0;
  const LongNameSlots held{slots.data(), slots.size(), slots.size()};
  EXPECT_EQ(std::string(out, PutDeletedLongName(out, held, deleted.data(), first)),
            "doomed long name.txt");
  EXPECT_EQ(first, 'L');

  // A checksum that no allowed first byte gives: another entry's slots.
  deleted[0] = 'a';  // lower case: no short name begins so
  const uint8_t lower = ShortNameChecksum(deleted.data());
  deleted[0] = dir::kDeleted;
  for (auto& s : slots) s.Raw[lfn::kChecksum] = lower;
  EXPECT_EQ(PutDeletedLongName(out, held, deleted.data(), first), 0u);
  EXPECT_EQ(RecoverFirstByte(deleted.data(), lower), 0);

  // Live slots are not a deleted entry's.
  const auto live = Slots(u"doomed long name.txt", kSum);
  const LongNameSlots liveHeld{live.data(), live.size(), live.size()};
  EXPECT_EQ(PutDeletedLongName(out, liveHeld, deleted.data(), first), 0u);
}

std::string ShortText(const char* name11, uint8_t caseFlags, CodePage page = CodePage::k437,
                      bool label = false) {
  char out[kShortNameTextMax];
  return std::string(
      out, PutShortNameText(out, reinterpret_cast<const uint8_t*>(name11), caseFlags, page, label));
}

TEST(ShortNameText, CodePageAndCaseFlags) {
  const struct {
    const char* name11;
    uint8_t flags;
    CodePage page;
    const char* text;
  } cases[] = {
      {"LOWER   TXT", 0, CodePage::k437, "LOWER.TXT"},
      {"LOWER   TXT", dir::kLowerBase, CodePage::k437, "lower.TXT"},
      {"LOWER   TXT", dir::kLowerExtension, CodePage::k437, "LOWER.txt"},
      {"LOWER   TXT", dir::kLowerBase | dir::kLowerExtension, CodePage::k437, "lower.txt"},
      {"DOCS       ", dir::kLowerBase | dir::kLowerExtension, CodePage::k437, "docs"},
      {"R\x90SUM\x90~1TXT", 0, CodePage::k437, "R\xC3\x89SUM\xC3\x89~1.TXT"},
      {"R\x90SUM\x90~1TXT", dir::kLowerBase, CodePage::k437, "r\xC3\xA9sum\xC3\xA9~1.TXT"},
      {"\xE5"
       "ABC    TXT",
       0, CodePage::k437,
       "\xCF\x83"
       "ABC.TXT"},  // sigma
      {"\xE5"
       "ABC    TXT",
       0, CodePage::k850,
       "\xC3\x95"
       "ABC.TXT"},                                          // O tilde
      {"\xE1       X  ", 0, CodePage::k437, "\xC3\x9F.X"},  // sharp s
      {"  PAD   A  ", 0, CodePage::k437, "PAD.A"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortText(c.name11, c.flags, c.page), c.text) << c.name11;
  EXPECT_EQ(ShortText("MY LABEL   ", dir::kLowerBase, CodePage::k437, true), "MY LABEL");
  EXPECT_EQ(ShortText("FATSCOPE_LB", 0, CodePage::k437, true), "FATSCOPE_LB");
  EXPECT_TRUE(CodePageNumbered(437));
  EXPECT_TRUE(CodePageNumbered(850));
  EXPECT_FALSE(CodePageNumbered(1252));
}

std::string Shown(const char* name11, uint8_t caseFlags) {
  char out[kShortNameTextMax];
  return std::string(out, PutShownShortName(out, reinterpret_cast<const uint8_t*>(name11),
                                            caseFlags, CodePage::k437));
}

// Plain names (printable ASCII, no byte the form escapes) and the others
// give the same form: padding dropped, nothing else trimmed, case flags
// applied to their part alone.
TEST(ShownShortName, PlainNamesAndEscapedOnesAlike) {
  const uint8_t both = dir::kLowerBase | dir::kLowerExtension;
  const struct {
    const char* name11;
    uint8_t flags;
    const char* shown;
  } cases[] = {
      {"LOWER   TXT", 0, "LOWER.TXT"},
      {"LOWER   TXT", dir::kLowerBase, "lower.TXT"},
      {"LOWER   TXT", dir::kLowerExtension, "LOWER.txt"},
      {"DOCS       ", both, "docs"},
      {"ABCDEFGHIJK", both, "abcdefgh.ijk"},
      {"A B     C  ", 0, "A B.C"},
      {" LEAD   TX ", 0, " LEAD.TX"},
      {"        T  ", both, ".t"},
      {"~1[]{}@ #  ", both, "~1[]{}@.#"},
      {"A.B     TXT", 0, "A%2EB.TXT"},
      {"A|B/C\\  T.T", 0, "A%7CB%2FC%5C.T%2ET"},
      {"100%    TXT", both, "100%.txt"},
      {"%41     TXT", 0, "%2541.TXT"},
      {"AB\x01     TXT", 0, "AB%01.TXT"},
      {"ABC     \x7F  ", 0, "ABC.%7F"},
      {"R\x90SUM\x90~1TXT", dir::kLowerBase, "r\xC3\xA9sum\xC3\xA9~1.TXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(c.name11, c.flags), c.shown) << c.name11;
}

// The short name of the plain listing, against its rule byte by byte: a
// NUL cuts the name, each part loses the bytes of 0x20 or less at both
// ends, a dot joins an extension that is left.
TEST(ShortName, TrimsAndCutsAsTheRuleSays) {
  const auto rule = [](const uint8_t* raw) {
    size_t cut = 0;
    while (cut < dir::kNameSize && raw[cut] != 0) ++cut;
    const auto part = [raw](size_t b, size_t e) {
      while (e > b && raw[e - 1] <= 0x20) --e;
      while (b < e && raw[b] <= 0x20) ++b;
      return std::string(raw + b, raw + e);
    };
    const std::string base = part(0, cut < dir::kBaseSize ? cut : dir::kBaseSize);
    const std::string ext = cut > dir::kBaseSize ? part(dir::kBaseSize, cut) : "";
    return ext.empty() ? base : base + "." + ext;
  };
  static constexpr uint8_t kBytes[] = {0x00, 0x05, 0x1F, 0x20, 0x21, 'A',
                                       'z',  0x7F, 0x80, 0xA0, 0xE5, 0xFF};
  uint32_t seed = 12345;
  for (int round = 0; round < 20000; ++round) {
    uint8_t entry[dir::kEntrySize] = {};
    for (size_t i = 0; i < dir::kNameSize; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Mostly blanks and letters, so that long runs of both occur.
      const uint32_t pick = seed >> 16;
      entry[dir::kName + i] = pick % 3 == 0 ? 0x20 : kBytes[pick / 3 % sizeof kBytes];
    }
    char out[kShortNameBufferBytes];
    const size_t n = PutShortName(out, entry);
    ASSERT_EQ(std::string(out, n), rule(entry + dir::kName)) << round;
  }
}

}  // namespace
}  // namespace fatscope
