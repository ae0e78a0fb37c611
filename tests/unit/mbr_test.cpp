/*
 * Tests the MBR code: parsing a partition number, decoding the four entries of a table sector, and
 * following extended boot records from an extended entry, including where a damaged chain stops
 * and what it keeps.
 */
#include "volume/disk/mbr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/streams.h"

namespace fatscope {
namespace {

TEST(PartitionNumber, DecimalDigitsOnly) {
  EXPECT_EQ(PartitionNumber("0"), 0u);
  EXPECT_EQ(PartitionNumber("007"), 7u);
  EXPECT_EQ(PartitionNumber("999999999"), 999999999u);
  // Signs, spaces, hex, exponents and a ten-digit number are refused; leading zeros pass.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "0x1", "1e3", "1234567890"}) {
    try {
      PartitionNumber(bad);
      ADD_FAILURE() << '"' << bad << '"';
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), std::string("Invalid partition number = ") + bad);
    }
  }
}

constexpr size_t kSector = 512;

void PutEntry(uint8_t* sector, int index, uint8_t flag, uint8_t type, uint32_t first,
              uint32_t count) {
  // Each 32-bit field is stored little-endian, byte i holding bits 8i to 8i+7.
  uint8_t* e = sector + layout::mbr::kPartitionTable + index * layout::mbr::kEntrySize;
  e[layout::mbr::kBootFlag] = flag;
  e[layout::mbr::kType] = type;
  for (int i = 0; i < 4; ++i) {
    e[layout::mbr::kFirstSector + i] = static_cast<uint8_t>(first >> 8 * i);
    e[layout::mbr::kSectorCount + i] = static_cast<uint8_t>(count >> 8 * i);
  }
}

void Sign(uint8_t* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

TEST(DecodeTable, FourEntriesLittleEndian) {
  uint8_t s[kSector] = {};
  PutEntry(s, 0, 0x80, 0x0C, 2048, 0x12345678);
  PutEntry(s, 3, 0x00, 0x05, 0xFFFFFFFFu, 1);
  const PartitionTable t = DecodeTable(s);
  EXPECT_TRUE(t[0].Active());
  EXPECT_EQ(t[0].Type, 0x0C);
  EXPECT_EQ(t[0].FirstSector, 2048u);
  EXPECT_EQ(t[0].SectorCount, 0x12345678u);
  EXPECT_EQ(t[1].Type, 0);
  EXPECT_FALSE(t[3].Active());
  EXPECT_EQ(t[3].FirstSector, 0xFFFFFFFFu);
}

// A disk of `sectors` sectors whose extended entry 1 starts at sector 100.
struct Disk {
  explicit Disk(size_t sectors) : bytes(sectors * kSector) {
    // The extended entry runs from sector 100 to the end of the disk.
    PutEntry(Mbr(), 1, 0, 0x0F, 100, static_cast<uint32_t>(sectors - 100));
    Sign(Mbr());
  }
  uint8_t* Mbr() { return bytes.data(); }
  uint8_t* Sector(size_t n) { return bytes.data() + n * kSector; }
  // An extended boot record at `at`: a logical partition `first` sectors
  // on from it, and the next record `next` sectors into the extended one.
  void Record(size_t at, uint32_t first, uint32_t next) {
    // The logical start is relative to this record, the next link relative to the extended start
    // at 100; a next of 0 ends the chain.
    PutEntry(Sector(at), 0, 0, 0x0C, first, 10);
    if (next) PutEntry(Sector(at), 1, 0, 0x05, next, 20);
    Sign(Sector(at));
  }
  LogicalChain Follow() {
    // The source reads the bytes as they stand, so shrinking them first cuts the disk short.
    MemorySource source(bytes.data(), bytes.size());
    SourceStream stream(source);
    return FollowChains(stream, DecodeTable(Mbr()));
  }
  std::vector<uint8_t> bytes;
};

TEST(FollowChains, LogicalPartitionsInChainOrderAndWhereADamagedChainStops) {
  {
    Disk d(400);
    d.Record(100, 63, 150);  // logical at 163, next record at 100 + 150
    d.Record(250, 63, 0);    // logical at 313, the end
    const LogicalChain c = d.Follow();
    EXPECT_EQ(c.FirstFailure(), nullptr);
    ASSERT_EQ(c.Entries.size(), 2u);
    EXPECT_EQ(c.Entries[0].FirstSector, 163u);
    EXPECT_EQ(c.Entries[1].FirstSector, 313u);
  }
  // The first record points on to sector 100 + next of a disk cut to 300
  // sectors, whose extended entry claims 300.
  const struct {
    uint32_t next;
    const char* failure;
    uint64_t at;
  } damaged[] = {
      {150, "Invalid EBR signature = 00", 250},
      {1000, "Extended boot record outside its partition = 0000044C", 1100},
      {250, "Extended boot record past the end of the source = 0000015E", 350},
  };
  // Next 150 reaches sector 250, zeroed by the cut; 1000 reaches 1100, outside sectors 100 to 399;
  // 250 reaches 350, inside the partition but past the 300-sector source. Each message gives that
  // sector in hex.
  for (const auto& c : damaged) {
    Disk d(400);
    d.Record(100, 63, c.next);
    d.bytes.resize(300 * kSector);
    const LogicalChain chain = d.Follow();
    ASSERT_NE(chain.FirstFailure(), nullptr) << c.next;
    EXPECT_EQ(chain.FirstFailure()->Failure, c.failure) << c.next;
    EXPECT_EQ(chain.FirstFailure()->FailedAt, c.at) << c.next;
    EXPECT_EQ(chain.Entries.size(), 1u) << c.next;  // the records read before it stay
  }
  {
    Disk d(400);
    d.Record(100, 63, 150);
    d.Record(250, 63, 150);  // points at itself
    const LogicalChain c = d.Follow();
    ASSERT_NE(c.FirstFailure(), nullptr);
    // 0xFA is sector 250, the record that points back at itself.
    EXPECT_EQ(c.FirstFailure()->Failure, "Extended partition chain loops at sector = 000000FA");
    EXPECT_EQ(c.Entries.size(), 2u);
  }
}

}  // namespace
}  // namespace fatscope
