#include "console/where_report.h"

#include <algorithm>
#include <string_view>

#include "console/hex_dump.h"
#include "console/json_line.h"
#include "console/region_names.h"
#include "console/umain.h"
#include "rtl/console.h"
#include "rtl/exceptions.h"
#include "rtl/file_source.h"
#include "rtl/format.h"
#include "rtl/memory.h"
#include "volume/bad_map.h"
#include "volume/exfat_volume.h"
#include "volume/sector_place.h"
#include "volume/volume_layout.h"

namespace fatscope {

namespace {

namespace fat = layout::fat;

uint64_t DataEnd(const TVolumeInfo& vi) {
  return uint64_t{vi.DataClusters} + fat::kFirstDataCluster;
}

// A cluster's state and its FAT entry's meaning.
struct ClusterState {
  const char* State;  // "used", "free", "bad", "reserved", "past the volume"
  std::string Meaning;
  bool HasEntry = false;
  uint32_t Raw = 0;
};

// exFAT: the bitmap tells free from used; the FAT entry holds a link, the
// end mark, the bad mark or 0 (no link: a contiguous stream's clusters
// and free ones alike).
ClusterState ExFatStateOf(const TVolumeInfo& vi, uint64_t c) {
  ClusterState s;
  if (c < fat::kFirstDataCluster) {
    s.State = "reserved";
    s.Meaning = c == 0 ? "media byte and fill" : "fill";
  } else if (c >= DataEnd(vi)) {
    s.State = "past the volume";
  } else {
    s.State = BitmapAllocated(vi, static_cast<uint32_t>(c)) ? "used" : "free";
  }
  if (c >= vi.FAT.Entries()) return s;
  s.HasEntry = true;
  s.Raw = vi.FAT.Raw(static_cast<uint32_t>(c));
  if (c < fat::kFirstDataCluster) return s;
  const uint32_t v = s.Raw;
  if (v == fat::kFree) {
    s.Meaning = "no link";
  } else if (v == layout::exfat::kBad) {
    s.Meaning = "bad cluster";
    if (c < DataEnd(vi)) s.State = "bad";
  } else if (v > layout::exfat::kBad) {
    s.Meaning = v == UINT32_MAX ? "end of chain" : "reserved value";
  } else if (v < fat::kFirstDataCluster || v >= DataEnd(vi)) {
    s.Meaning = "links to " + UIntToStr(v) + ", no data cluster";
  } else {
    s.Meaning = "next cluster " + UIntToStr(v);
  }
  return s;
}

ClusterState StateOf(const TVolumeInfo& vi, uint64_t c) {
  if (vi.Kind == FatKind::ExFat) return ExFatStateOf(vi, c);
  ClusterState s;
  if (c < fat::kFirstDataCluster) {
    s.State = "reserved";
    s.Meaning = c == 0 ? "media byte and fill" : "end mark and state bits";
  } else if (c >= DataEnd(vi)) {
    s.State = "past the volume";
  } else {
    s.State = "used";
  }
  if (c >= vi.FAT.Entries()) return s;
  s.HasEntry = true;
  s.Raw = vi.FAT.Raw(static_cast<uint32_t>(c));
  if (c < fat::kFirstDataCluster) return s;
  const uint32_t v = vi.FAT.Value(s.Raw);
  if (v == fat::kFree) {
    s.Meaning = "free";
    if (c < DataEnd(vi)) s.State = "free";
  } else if (vi.FAT.IsBadValue(v)) {
    s.Meaning = "bad cluster";
    if (c < DataEnd(vi)) s.State = "bad";
  } else if (vi.FAT.IsEndValue(v)) {
    s.Meaning = "end of chain";
  } else if (vi.FAT.IsReservedValue(v)) {
    s.Meaning = "reserved value";
  } else if (v < fat::kFirstDataCluster || v >= DataEnd(vi)) {
    s.Meaning = "links to " + UIntToStr(v) + ", no data cluster";
  } else {
    s.Meaning = "next cluster " + UIntToStr(v);
  }
  return s;
}

int HexDigits(const TVolumeInfo& vi) {
  return vi.Kind == FatKind::Fat32 || vi.Kind == FatKind::ExFat ? 8
         : vi.Kind == FatKind::Fat16                            ? 4
                                                                : 3;
}

const char* KindName(const ClusterOwnerInfo& o) {
  switch (o.Kind) {
    case OwnerKind::Root:
      return "root";
    case OwnerKind::Directory:
      return "directory";
    case OwnerKind::Lost:
      return "lost";
    case OwnerKind::System:
      return "system";
    case OwnerKind::File:
      break;
  }
  return "file";
}

// exFAT's system streams, which no path names.
const char* SystemText(const ClusterOwnerInfo& o) {
  return o.Stream == SystemStream::Upcase ? "the up-case table (system)"
                                          : "the allocation bitmap (system)";
}
const char* SystemKey(const ClusterOwnerInfo& o) {
  return o.Stream == SystemStream::Upcase ? "upcase_table" : "allocation_bitmap";
}

// "/A/B.TXT", "/ (the root directory)", "a lost chain from cluster 9".
std::string OwnerText(const ClusterOwners& owners, const ClusterOwnerInfo& o) {
  Console& con = Con();
  switch (o.Kind) {
    case OwnerKind::Root:
      return "/ (the root directory)";
    case OwnerKind::Lost:
      return "a lost chain from cluster " + UIntToStr(o.Head);
    case OwnerKind::System:
      return SystemText(o);
    case OwnerKind::Directory:
      return con.DiskText(owners.PathOf(o)) + (o.Deleted ? " (deleted directory)" : " (directory)");
    case OwnerKind::File:
      break;
  }
  return con.DiskText(owners.PathOf(o)) + (o.Deleted ? " (deleted)" : "");
}

std::string OfText(uint64_t index, uint64_t count, uint64_t clusters) {
  if (count == 1) return "its cluster " + UIntToStr(index + 1) + " of " + UIntToStr(clusters);
  return "its clusters " + UIntToStr(index + 1) + "-" + UIntToStr(index + count) + " of " +
         UIntToStr(clusters);
}

void OwnerJson(std::string& out, const ClusterOwners& owners, const ClusterOwnerInfo& o,
               const ClusterHit& h) {
  out += "{\"kind\":\"";
  out += KindName(o);
  out += "\"";
  if (o.Kind == OwnerKind::File || o.Kind == OwnerKind::Directory || o.Kind == OwnerKind::Root) {
    out += ",\"path\":";
    AppendJsonString(out, owners.PathOf(o));
  }
  if (o.Kind == OwnerKind::System) {
    out += ",\"name\":\"";
    out += SystemKey(o);
    out += '"';
  }
  out += ",\"first_cluster\":" + UIntToStr(o.Head);
  out += ",\"index\":" + UIntToStr(h.Index + 1);
  out += ",\"clusters\":" + UIntToStr(o.Clusters);
  out += o.Deleted ? ",\"deleted\":true}" : ",\"deleted\":false}";
}

class Answers {
 public:
  Answers(const TVolumeInfo& vi, const VolumeFound& found, const WhereOptions& options)
      : vi_(vi),
        found_(found),
        options_(options),
        con_(Con()),
        layout_(LayoutOf(vi, found.Mbr ? &*found.Mbr : nullptr, vi.Stream->Size())) {}

  int Run() {
    // Every cluster that any question needs, answered in one walk.
    std::vector<ClusterRange> queries;
    const auto ask = [&](uint64_t first, uint64_t last) {
      first = std::max<uint64_t>(first, fat::kFirstDataCluster);
      last = std::min<uint64_t>(last, DataEnd(vi_) - 1);
      if (first <= last)
        queries.push_back({static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
    };
    for (const ClusterRange& r : options_.Clusters) ask(r.First, r.Last);
    std::vector<SectorPlace> places;
    for (const uint64_t s : options_.Sectors) {
      places.push_back(PlaceSector(layout_, vi_, Mbr(), s));
      if (places.back().Region == RegionKind::Data)
        ask(places.back().Cluster, places.back().Cluster);
    }
    DamagePlaces damage;
    if (!options_.BadMap.empty()) {
      FileSource file(options_.BadMap);
      // What lies past the volume is counted as the map is read, not kept.
      DamagedBytes damaged = ReadBadMap(file, options_.BadMap, SourceSectorBytes(vi_, Mbr()),
                                        VolumeEndByte(vi_));
      damage = PlaceDamage(layout_, vi_, damaged.Ranges);
      std::vector<ByteRange>().swap(damaged.Ranges);
      damage.PastVolumeBytes += damaged.PastBytes;
      for (const ClusterRange& r : damage.Clusters) ask(r.First, r.Last);
    }
    const CodePage page = options_.Listing.Page.value_or(CodePage::k437);
    owners_ = FindClusterOwners(vi_, found_.System, std::move(queries),
                                options_.Listing.Deleted && options_.BadMap.empty(), page);
    for (const ClusterRange& r : options_.Clusters) {
      if (r.First == r.Last)
        Cluster(r.First, true);
      else
        Range(r);
    }
    for (size_t i = 0; i < places.size(); ++i) Sector(options_.Sectors[i], places[i]);
    if (!options_.BadMap.empty()) BadMap(damage);
    con_.Flush();
    return kExitOk;
  }

 private:
  // A cluster's state alone, for the runs of a range.
  const char* StateName(uint64_t c) const {
    if (c < fat::kFirstDataCluster) return "reserved";
    if (c >= DataEnd(vi_)) return "past the volume";
    if (vi_.Kind == FatKind::ExFat) {
      const auto cluster = static_cast<uint32_t>(c);
      if (cluster < vi_.FAT.Entries() && vi_.FAT.Raw(cluster) == layout::exfat::kBad) return "bad";
      return BitmapAllocated(vi_, cluster) ? "used" : "free";
    }
    const uint32_t v = vi_.FAT.Value(vi_.FAT.Raw(static_cast<uint32_t>(c)));
    if (v == fat::kFree) return "free";
    return vi_.FAT.IsBadValue(v) ? "bad" : "used";
  }

  const MbrRecord* Mbr() const { return found_.Mbr ? &*found_.Mbr : nullptr; }
  bool Json() const { return options_.Json; }

  // Hits on cluster `c`. Hits overlap only where clusters are
  // cross-linked, and the questions are few: a scan of those before c.
  std::vector<const ClusterHit*> HitsOn(uint32_t c) const {
    std::vector<const ClusterHit*> out;
    for (auto j = owners_.Hits.begin(); j != owners_.Hits.end() && j->First <= c; ++j)
      if (c < j->First + j->Count) out.push_back(&*j);
    return out;
  }

  std::string SectorsText(uint64_t c) const {
    const uint64_t unit = SourceSectorBytes(vi_, Mbr());
    const uint64_t byte = ClusterByte(vi_, static_cast<uint32_t>(c));
    const uint64_t bytes = vi_.BytesPerCluster;
    return UIntToStr(byte / unit) + "-" + UIntToStr((byte + bytes - 1) / unit) +
           " of the source (byte " + UIntToStr(byte) + ")";
  }

  void Cluster(uint64_t c, bool dump) {
    const ClusterState s = StateOf(vi_, c);
    const bool inData = c >= fat::kFirstDataCluster && c < DataEnd(vi_);
    const std::vector<const ClusterHit*> hits =
        inData ? HitsOn(static_cast<uint32_t>(c)) : std::vector<const ClusterHit*>{};
    if (Json()) {
      std::string owners = "[";
      for (const ClusterHit* h : hits) {
        if (owners.size() > 1) owners += ',';
        OwnerJson(owners, owners_, owners_.Owners[h->Owner], *h);
      }
      owners += ']';
      JsonLine line("cluster");
      line.Num("cluster", c).Str("state", s.State);
      if (s.HasEntry) line.Num("fat_value", s.Raw).Str("meaning", s.Meaning);
      if (inData) line.Num("byte", ClusterByte(vi_, static_cast<uint32_t>(c)));
      line.Raw("owners", owners).Write();
      return;
    }
    con_.WriteLine("Cluster " + UIntToStr(c));
    if (s.HasEntry)
      con_.WriteLine("  FAT entry:  0x" + IntToHex(s.Raw, HexDigits(vi_)) +
                     (s.Meaning.empty() ? "" : ", " + s.Meaning));
    else
      con_.WriteLine("  FAT entry:  none (past the FAT)");
    con_.WriteLine(std::string("  State:      ") + s.State);
    if (!inData) {
      con_.WriteLine();
      return;
    }
    con_.WriteLine("  Sectors:    " + SectorsText(c));
    bool live = false;
    for (const ClusterHit* h : hits) live = live || !owners_.Owners[h->Owner].Deleted;
    size_t shown = 0;
    for (const ClusterHit* h : hits) {
      const ClusterOwnerInfo& o = owners_.Owners[h->Owner];
      if (o.Deleted) continue;
      std::string text = "  Held by:    " + OwnerText(owners_, o) + ", " +
                         OfText(h->Index + (c - h->First), 1, o.Clusters);
      if (++shown > 1) text += " (cross-linked)";
      con_.WriteLine(text);
    }
    if (!live) con_.WriteLine("  Held by:    none");
    for (const ClusterHit* h : hits) {
      const ClusterOwnerInfo& o = owners_.Owners[h->Owner];
      if (!o.Deleted) continue;
      con_.WriteLine("  Deleted:    " + OwnerText(owners_, o) + " would be recovered from it, " +
                     OfText(h->Index + (c - h->First), 1, o.Clusters));
    }
    if (dump) DumpBytes(ClusterByte(vi_, static_cast<uint32_t>(c)), vi_.BytesPerCluster);
    con_.WriteLine();
  }

  void DumpBytes(uint64_t at, uint32_t bytes) {
    if (bytes == 0) return;
    if (!vi_.Stream->Holds(at, bytes)) {
      con_.WriteLine("  (its bytes lie past the end of the source)");
      return;
    }
    const Block block = AllocBlock(bytes);
    vi_.Stream->Seek(at);
    vi_.Stream->ReadBuffer(block.get(), bytes);
    con_.WriteLine();
    HexDump(block.get(), static_cast<int32_t>(bytes));
  }

  // A range: one line per run of clusters with the same holder.
  void Range(const ClusterRange& r) {
    if (!Json()) con_.WriteLine("Clusters " + UIntToStr(r.First) + "-" + UIntToStr(r.Last));
    uint64_t c = r.First;
    // Hits inside the range, in order of their first cluster.
    auto it = std::lower_bound(owners_.Hits.begin(), owners_.Hits.end(), r.First,
                               [](const ClusterHit& h, uint32_t x) { return h.First < x; });
    // A hit may begin before the range and reach into it.
    while (it != owners_.Hits.begin() && (it - 1)->First + (it - 1)->Count > r.First) --it;
    std::vector<const ClusterHit*> open;
    while (c <= r.Last) {
      // Clusters a hit starts on (or covers, at the range's start).
      const ClusterHit* h = nullptr;
      for (; it != owners_.Hits.end() && it->First <= c; ++it) {
        if (it->First + it->Count > c) {
          h = &*it;
          ++it;
          break;
        }
      }
      if (h) {
        const uint64_t from = std::max<uint64_t>(c, h->First);
        const uint64_t to = std::min<uint64_t>(r.Last, uint64_t{h->First} + h->Count - 1);
        OwnedLine(from, to, *h);
        // Cross-linked: other hits on the same clusters follow at once.
        while (it != owners_.Hits.end() && it->First <= to) {
          const uint64_t f2 = std::max<uint64_t>(it->First, from);
          const uint64_t t2 = std::min<uint64_t>(r.Last, uint64_t{it->First} + it->Count - 1);
          if (f2 <= t2) OwnedLine(f2, t2, *it);
          ++it;
        }
        c = to + 1;
        continue;
      }
      // No holder up to the next hit: runs of one state.
      const uint64_t next = it != owners_.Hits.end()
                                ? std::min<uint64_t>(it->First, uint64_t{r.Last} + 1)
                                : uint64_t{r.Last} + 1;
      while (c < next) {
        // Past the volume is one run, however far the range reaches.
        if (c >= DataEnd(vi_)) {
          StateLine(c, next - 1, "past the volume");
          c = next;
          break;
        }
        const char* state = StateName(c);
        uint64_t e = c;
        while (e + 1 < next && e + 1 < DataEnd(vi_) && StateName(e + 1) == state) ++e;
        StateLine(c, e, state);
        c = e + 1;
      }
    }
    if (!Json()) con_.WriteLine();
  }

  void OwnedLine(uint64_t from, uint64_t to, const ClusterHit& h) {
    const ClusterOwnerInfo& o = owners_.Owners[h.Owner];
    const uint64_t index = h.Index + (from - h.First);
    if (Json()) {
      std::string owner;
      OwnerJson(owner, owners_, o, h);
      JsonLine("cluster_run")
          .Num("first", from)
          .Num("last", to)
          .Num("count", to - from + 1)
          .Str("state", o.Deleted ? "free" : "used")
          .Num("index", index + 1)
          .Raw("owner", owner)
          .Write();
      return;
    }
    con_.WriteLine("  " + UIntToStr(from) + "-" + UIntToStr(to) + " (" + UIntToStr(to - from + 1) +
                   ")  " + OwnerText(owners_, o) + ", " + OfText(index, to - from + 1, o.Clusters));
  }

  void StateLine(uint64_t from, uint64_t to, const char* state) {
    if (Json()) {
      JsonLine("cluster_run")
          .Num("first", from)
          .Num("last", to)
          .Num("count", to - from + 1)
          .Str("state", state)
          .Write();
      return;
    }
    con_.WriteLine("  " + UIntToStr(from) + "-" + UIntToStr(to) + " (" + UIntToStr(to - from + 1) +
                   ")  " + state);
  }

  const char* RegionName(RegionKind r) const { return RegionPhrase(r, vi_.Kind); }

  void Sector(uint64_t sector, const SectorPlace& p) {
    const uint32_t unit = SourceSectorBytes(vi_, Mbr());
    std::string what = RegionName(p.Region);
    if (p.Region == RegionKind::Fat)
      what += " " + UIntToStr(p.Copy) + ", entries " + UIntToStr(p.FirstEntry) + "-" +
              UIntToStr(p.LastEntry);
    if (p.Region == RegionKind::RootRegion)
      what += ", entries " + UIntToStr(p.FirstEntry) + "-" + UIntToStr(p.LastEntry);
    if (p.Region == RegionKind::Data)
      what += " " + UIntToStr(p.Cluster) + " at byte offset " + UIntToStr(p.Offset);
    if (Json()) {
      JsonLine line("sector");
      line.Num("sector", sector).Num("sector_bytes", unit).Str("region", RegionKey(p.Region));
      if (p.Region != RegionKind::PastVolume || p.Byte != UINT64_MAX) line.Num("byte", p.Byte);
      if (p.Region == RegionKind::Fat)
        line.Num("copy", p.Copy).Num("first_entry", p.FirstEntry).Num("last_entry", p.LastEntry);
      if (p.Region == RegionKind::RootRegion)
        line.Num("first_entry", p.FirstEntry).Num("last_entry", p.LastEntry);
      if (p.Region == RegionKind::Data) line.Num("cluster", p.Cluster).Num("offset", p.Offset);
      line.Write();
      if (p.Region == RegionKind::Data) Cluster(p.Cluster, false);
      return;
    }
    con_.WriteLine("Sector " + UIntToStr(sector) + " (" + UIntToStr(unit) + " bytes" +
                   (p.Byte == UINT64_MAX ? "" : ", byte " + UIntToStr(p.Byte)) + "): " + what);
    if (p.Region == RegionKind::Data) {
      Cluster(p.Cluster, false);
    }
    if (p.Byte != UINT64_MAX) DumpBytes(p.Byte, unit);
    con_.WriteLine();
  }

  // The damaged bytes of clusters first..last (consecutive in the chain
  // from chain index `index`), as byte ranges of the owner's own bytes.
  void FileRanges(const ClusterHit& h, std::vector<ByteRange>& out, uint64_t& bytes) const {
    const uint64_t cb = vi_.BytesPerCluster;
    const uint64_t from = ClusterByte(vi_, h.First);
    const uint64_t to = from + uint64_t{h.Count} * cb;  // exclusive
    auto it = std::lower_bound(damage_->DataBytes.begin(), damage_->DataBytes.end(), from,
                               [](const ByteRange& r, uint64_t x) { return r.Last < x; });
    for (; it != damage_->DataBytes.end() && it->First < to; ++it) {
      const uint64_t a = std::max(from, it->First), z = std::min(to - 1, it->Last);
      const uint64_t off = h.Index * cb + (a - from);
      out.push_back({off, off + (z - a)});
      bytes += z - a + 1;
    }
  }

  void BadMap(const DamagePlaces& damage) {
    damage_ = &damage;
    // Each owner's hits, in chain order.
    std::vector<std::vector<const ClusterHit*>> byOwner(owners_.Owners.size());
    for (const ClusterHit& h : owners_.Hits) byOwner[h.Owner].push_back(&h);
    uint64_t files = 0;
    for (size_t o = 0; o < byOwner.size(); ++o) {
      if (byOwner[o].empty()) continue;
      const ClusterOwnerInfo& owner = owners_.Owners[o];
      std::sort(byOwner[o].begin(), byOwner[o].end(),
                [](const ClusterHit* a, const ClusterHit* b) { return a->Index < b->Index; });
      std::vector<ByteRange> ranges;
      uint64_t bytes = 0;
      for (const ClusterHit* h : byOwner[o]) FileRanges(*h, ranges, bytes);
      // Within the size for a file: the rest is slack.
      uint64_t slack = 0;
      if (owner.Kind == OwnerKind::File) {
        std::vector<ByteRange> kept;
        for (ByteRange r : ranges) {
          if (r.First >= owner.Size) {
            slack += r.Last - r.First + 1;
            continue;
          }
          if (r.Last >= owner.Size) {
            slack += r.Last - owner.Size + 1;
            r.Last = owner.Size - 1;
          }
          kept.push_back(r);
        }
        ranges.swap(kept);
        bytes -= slack;
      }
      ++files;
      if (Json()) {
        std::string list = "[";
        for (const ByteRange& r : ranges) {
          if (list.size() > 1) list += ',';
          list += "[" + UIntToStr(r.First) + "," + UIntToStr(r.Last) + "]";
        }
        list += ']';
        JsonLine line("damaged");
        line.Str("kind", KindName(owner));
        if (owner.Kind == OwnerKind::System)
          line.Str("name", SystemKey(owner));
        else if (owner.Kind != OwnerKind::Lost)
          line.Str("path", owners_.PathOf(owner));
        line.Num("first_cluster", owner.Head).Num("bytes", bytes).Num("slack_bytes", slack);
        line.Raw("ranges", list).Write();
        continue;
      }
      std::string text = OwnerText(owners_, owner) + ": " + UIntToStr(bytes) + " bytes affected";
      if (!ranges.empty()) {
        text += ", bytes ";
        for (size_t i = 0; i < ranges.size(); ++i) {
          if (i) text += ", ";
          if (i == 8) {
            text += "and " + UIntToStr(ranges.size() - 8) + " ranges more";
            break;
          }
          text += UIntToStr(ranges[i].First) + "-" + UIntToStr(ranges[i].Last);
        }
      }
      if (slack) text += " (and " + UIntToStr(slack) + " bytes of slack)";
      if (owner.Kind == OwnerKind::Directory || owner.Kind == OwnerKind::Root)
        text += "; the entries listed there are lost with them";
      if (files == 1) con_.WriteLine("Damaged files and directories:");
      con_.WriteLine("  " + text);
    }
    if (!Json() && files == 0) con_.WriteLine("Damaged files and directories: none");
    for (const StructureHit& s : damage.Structures) {
      std::string what = RegionName(s.Region);
      if (s.Region == RegionKind::Fat) what += " " + UIntToStr(s.Copy);
      if (s.Region == RegionKind::Fat || s.Region == RegionKind::RootRegion)
        what += ", entries " + UIntToStr(s.First) + "-" + UIntToStr(s.Last);
      else if (s.Region == RegionKind::Gap)
        what += ", bytes " + UIntToStr(s.First) + "-" + UIntToStr(s.Last);
      else
        what += ", sectors " + UIntToStr(s.First) + "-" + UIntToStr(s.Last) + " of the volume";
      if (Json()) {
        JsonLine line("damaged_structure");
        line.Str("region", RegionKey(s.Region));
        if (s.Region == RegionKind::Fat) line.Num("copy", s.Copy);
        line.Num("first", s.First).Num("last", s.Last).Num("bytes", s.Bytes).Write();
        continue;
      }
      con_.WriteLine("Structure hit: " + what + " (" + UIntToStr(s.Bytes) + " bytes)");
    }
    // Damaged data bytes that no chain holds.
    std::vector<ClusterRange> held;
    for (const ClusterHit& h : owners_.Hits)
      if (!owners_.Owners[h.Owner].Deleted) held.push_back({h.First, h.First + h.Count - 1});
    held = MergeRanges(std::move(held));
    uint64_t unallocated = 0;
    const uint64_t cb = vi_.BytesPerCluster;
    for (const ByteRange& r : damage.DataBytes) {
      uint64_t inHeld = 0;
      for (auto it = std::lower_bound(held.begin(), held.end(), r.First,
                                      [&](const ClusterRange&c, uint64_t x) {
                                        return ClusterByte(vi_, c.Last) + cb <= x;
                                      });
           it != held.end() && ClusterByte(vi_, it->First) <= r.Last; ++it) {
        const uint64_t a = std::max(r.First, ClusterByte(vi_, it->First));
        const uint64_t z = std::min(r.Last, ClusterByte(vi_, it->Last) + cb - 1);
        if (a <= z) inHeld += z - a + 1;
      }
      unallocated += r.Last - r.First + 1 - inHeld;
    }
    const uint32_t unit = SourceSectorBytes(vi_, Mbr());
    if (Json()) {
      JsonLine("damaged_elsewhere")
          .Num("unallocated_bytes", unallocated)
          .Num("data_tail_bytes", damage.DataTailBytes)
          .Num("past_volume_bytes", damage.PastVolumeBytes)
          .Write();
      return;
    }
    con_.WriteLine("Unallocated: " + UIntToStr((unallocated + unit - 1) / unit) + " sectors (" +
                   UIntToStr(unallocated) + " bytes) in clusters no file holds");
    if (damage.DataTailBytes)
      con_.WriteLine("After the last cluster: " + UIntToStr(damage.DataTailBytes) + " bytes");
    if (damage.PastVolumeBytes)
      con_.WriteLine("Past the volume: " + UIntToStr(damage.PastVolumeBytes) + " bytes");
  }

  const TVolumeInfo& vi_;
  const VolumeFound& found_;
  const WhereOptions& options_;
  Console& con_;
  const VolumeLayout layout_;  // the regions --map draws
  ClusterOwners owners_;
  const DamagePlaces* damage_ = nullptr;
};

}  // namespace

int WriteWhereAnswers(const TVolumeInfo& vi, const VolumeFound& found,
                      const WhereOptions& options) {
  return Answers(vi, found, options).Run();
}

}  // namespace fatscope
