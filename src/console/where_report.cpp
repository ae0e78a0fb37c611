/*
 * Answers --cluster, --sector and --badmap about one opened volume, as text or as JSON Lines.
 * WriteWhereAnswers builds an Answers object. Its Run first collects every data cluster that any
 * question touches: the given ranges, the clusters of data sectors, and the clusters the damage
 * map hits. It finds their holders in one FindClusterOwners walk and only then prints, clusters
 * first, then sectors, then the bad map. Cluster, Range, Sector and BadMap all read the shared
 * owners_ hits, and HitsOn and Range depend on those hits being ordered by first cluster. The
 * helpers at the top turn states, FAT meanings and owners into words or JSON objects.
 */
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
#include "volume/disk/bad_map.h"
#include "volume/model/volume_layout.h"
#include "volume/questions/cluster_facts.h"
#include "volume/questions/sector_place.h"

namespace fatscope {

namespace {

// The words of a cluster's state and of its FAT entry's meaning.
const char* UseText(ClusterUse use) {
  // ClusterUse::Used, and any value not listed, falls through to the final "used".
  switch (use) {
    case ClusterUse::Reserved:
      return "reserved";
    case ClusterUse::PastVolume:
      return "past the volume";
    case ClusterUse::Free:
      return "free";
    case ClusterUse::Bad:
      return "bad";
    case ClusterUse::Used:
      break;
  }
  return "used";
}

// FatMeaning::None yields an empty string, which Cluster reads as nothing to append after the hex
// value. Only LinkOutside and Next print the link, so Link 9 gives "next cluster 9".
std::string MeaningText(const ClusterFacts& s) {
  switch (s.Meaning) {
    case FatMeaning::None:
      return {};
    case FatMeaning::MediaAndFill:
      return "media byte and fill";
    case FatMeaning::EndMarkAndState:
      return "end mark and state bits";
    case FatMeaning::Fill:
      return "fill";
    case FatMeaning::Free:
      return "free";
    case FatMeaning::NoLink:
      return "no link";
    case FatMeaning::Bad:
      return "bad cluster";
    case FatMeaning::EndOfChain:
      return "end of chain";
    case FatMeaning::ReservedValue:
      return "reserved value";
    case FatMeaning::LinkOutside:
      return "links to " + UIntToStr(s.Link) + ", no data cluster";
    case FatMeaning::Next:
      break;
  }
  return "next cluster " + UIntToStr(s.Link);
}

// These words become the JSON "kind" in OwnerJson and BadMap. File, and any value not listed, ends
// as "file".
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
  // Any stream other than Upcase is reported as the allocation bitmap. SystemKey below makes the
  // same choice for JSON names.
  return o.Stream == SystemStream::Upcase ? "the up-case table (system)"
                                          : "the allocation bitmap (system)";
}
const char* SystemKey(const ClusterOwnerInfo& o) {
  return o.Stream == SystemStream::Upcase ? "upcase_table" : "allocation_bitmap";
}

// "/A/B.TXT", "/ (the root directory)", "a lost chain from cluster 9".
std::string OwnerText(const ClusterOwners& owners, const ClusterOwnerInfo& o) {
  // Paths pass through Console::DiskText for the console. OwnerJson and BadMap's JSON use the raw
  // path from PathOf instead. A lost chain has no path, so it is named by its head cluster.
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

// `index` is zero-based and printed one-based. For example, index 2, count 3 of 10 clusters gives
// "its clusters 3-5 of 10", while count 1 gives "its cluster 3 of 10".
std::string OfText(uint64_t index, uint64_t count, uint64_t clusters) {
  if (count == 1) return "its cluster " + UIntToStr(index + 1) + " of " + UIntToStr(clusters);
  return "its clusters " + UIntToStr(index + 1) + "-" + UIntToStr(index + count) + " of " +
         UIntToStr(clusters);
}

// Appends one JSON object. Only file, directory and root owners get "path", only system owners get
// "name", and lost chains get neither. "index" is h.Index + 1, the chain position of the hit's
// first cluster, not of the cluster that was asked about.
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

// Keeps references to the volume, the found record and the options, so all three must outlive the
// object. WriteWhereAnswers uses it only as a temporary.
class Answers {
 public:
  // The layout is computed once, from the MBR when one was found (null otherwise) and from the
  // stream's size. Sector placement and damage placement both use it.
  Answers(const TVolumeInfo& vi, const VolumeFound& found, const WhereOptions& options)
      : vi_(vi),
        found_(found),
        options_(options),
        con_(Con()),
        layout_(LayoutOf(vi, found.Mbr ? &*found.Mbr : nullptr, vi.Stream->Size())) {}

  int Run() {
    // Every cluster that any question needs, answered in one walk.
    std::vector<ClusterRange> queries;
    // Queries only what DataClustersOf returns for the range. An empty result adds nothing, so
    // those clusters still get printed but are never looked up for holders.
    const auto ask = [&](uint64_t first, uint64_t last) {
      if (const auto r = DataClustersOf(vi_, first, last)) queries.push_back(*r);
    };
    for (const ClusterRange& r : options_.Clusters) ask(r.First, r.Last);
    // Sectors are placed before the owner walk so that the cluster of a data sector joins the
    // queries. `places` keeps the order of options_.Sectors, and Sector pairs the two vectors by
    // index.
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
      // Swapping with an empty vector frees the raw ranges. From here on, only the placed damage
      // in `damage` is needed.
      std::vector<ByteRange>().swap(damaged.Ranges);
      // Bytes past the volume counted while reading the map join those that PlaceDamage itself
      // found past the volume.
      damage.PastVolumeBytes += damaged.PastBytes;
      for (const ClusterRange& r : damage.Clusters) ask(r.First, r.Last);
    }
    // Short names use code page 437 when no --codepage was given.
    const CodePage page = options_.Listing.Page.value_or(CodePage::k437);
    // One walk answers every question. `queries` is moved in, and owners_ must be filled before
    // any of the printing calls below read it.
    owners_ =
        FindClusterOwners(vi_, found_.System, std::move(queries), options_.Listing.Deleted, page);
    // A one-cluster range gets the full block, including its bytes. A longer range gets one line
    // per run and no bytes.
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
  const MbrRecord* Mbr() const { return found_.Mbr ? &*found_.Mbr : nullptr; }
  bool Json() const { return options_.Json; }

  // Hits on cluster `c`. Hits overlap only where clusters are
  // cross-linked, and the questions are few: a scan of those before c.
  std::vector<const ClusterHit*> HitsOn(uint32_t c) const {
    // Stops at the first hit that starts after c, because hits are ordered by first cluster. It
    // collects every hit covering c: hits (5, 3 clusters) and (6, 2 clusters) both cover c = 6,
    // which is the cross-linked case.
    std::vector<const ClusterHit*> out;
    for (auto j = owners_.Hits.begin(); j != owners_.Hits.end() && j->First <= c; ++j)
      if (c < j->First + j->Count) out.push_back(&*j);
    return out;
  }

  std::string SectorsText(uint64_t c) const {
    // The span is counted in source sectors of SourceSectorBytes, so output looks like "100-107 of
    // the source (byte 51200)".
    const SourceSpan span =
        ClusterSpan(vi_, SourceSectorBytes(vi_, Mbr()), static_cast<uint32_t>(c));
    return UIntToStr(span.FirstSector) + "-" + UIntToStr(span.LastSector) +
           " of the source (byte " + UIntToStr(span.Byte) + ")";
  }

  // `dump` is false when Sector calls this, because Sector dumps its own sector's bytes instead of
  // the whole cluster.
  void Cluster(uint64_t c, bool dump) {
    const ClusterFacts s = ClusterFactsOf(vi_, c);
    const std::string meaning = MeaningText(s);
    const bool inData = IsDataCluster(vi_, c);
    const std::vector<const ClusterHit*> hits =
        inData ? HitsOn(static_cast<uint32_t>(c)) : std::vector<const ClusterHit*>{};
    // The JSON owners array lists deleted and live holders together; each object carries its own
    // "deleted" flag.
    if (Json()) {
      std::string owners = "[";
      for (const ClusterHit* h : hits) {
        if (owners.size() > 1) owners += ',';
        OwnerJson(owners, owners_, owners_.Owners[h->Owner], *h);
      }
      owners += ']';
      JsonLine line("cluster");
      line.Num("cluster", c).Str("state", UseText(s.Use));
      if (s.HasEntry) line.Num("fat_value", s.Raw).Str("meaning", meaning);
      if (inData) line.Num("byte", ClusterByte(vi_, static_cast<uint32_t>(c)));
      line.Raw("owners", owners).Write();
      return;
    }
    con_.WriteLine("Cluster " + UIntToStr(c));
    // Printed in hex, with as many digits as FatEntryDigits gives for this FAT kind.
    if (s.HasEntry)
      con_.WriteLine("  FAT entry:  0x" + IntToHex(s.Raw, FatEntryDigits(vi_.Kind)) +
                     (meaning.empty() ? "" : ", " + meaning));
    else
      con_.WriteLine("  FAT entry:  none (past the FAT)");
    con_.WriteLine(std::string("  State:      ") + UseText(s.Use));
    // Clusters outside the data region print no sectors, holders or bytes, only their FAT entry
    // and state.
    if (!inData) {
      con_.WriteLine();
      return;
    }
    con_.WriteLine("  Sectors:    " + SectorsText(c));
    bool live = false;
    // `live` becomes true as soon as any holder is not deleted. It decides whether "none" is
    // printed below.
    for (const ClusterHit* h : hits) live = live || !owners_.Owners[h->Owner].Deleted;
    size_t shown = 0;
    for (const ClusterHit* h : hits) {
      const ClusterOwnerInfo& o = owners_.Owners[h->Owner];
      if (o.Deleted) continue;
      // h->Index + (c - h->First) is c's zero-based place in the chain. A hit starting at 100 with
      // Index 4 puts c = 102 at 6, shown as "its cluster 7 of N". The second and later live
      // holders are marked as cross-linked.
      std::string text = "  Held by:    " + OwnerText(owners_, o) + ", " +
                         OfText(h->Index + (c - h->First), 1, o.Clusters);
      if (++shown > 1) text += " (cross-linked)";
      con_.WriteLine(text);
    }
    if (!live) con_.WriteLine("  Held by:    none");
    // Deleted entries that would take this cluster come after all live holders, even when no live
    // holder exists.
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
    // Zero bytes prints nothing. Holds is checked first, so a truncated source gives a note
    // instead of a read past its end. The Seek moves the position of the volume's shared stream.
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
      // Skips hits that ended before c. The first hit still covering c becomes h, and `it` moves
      // past it.
      for (; it != owners_.Hits.end() && it->First <= c; ++it) {
        if (it->First + it->Count > c) {
          h = &*it;
          ++it;
          break;
        }
      }
      if (h) {
        // Clips the run to both the range and the hit. Range 50-60 with a hit on 48-52 gives
        // 50-52.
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
          StateLine(c, next - 1, UseText(ClusterUse::PastVolume));
          c = next;
          break;
        }
        const ClusterUse state = ClusterUseOf(vi_, c);
        // Extends the run while the state stays the same, stopping before the next hit and before
        // DataEnd. Free clusters 70-79 followed by a bad cluster 80 give "70-79 (10) free".
        uint64_t e = c;
        while (e + 1 < next && e + 1 < DataEnd(vi_) && ClusterUseOf(vi_, e + 1) == state) ++e;
        StateLine(c, e, UseText(state));
        c = e + 1;
      }
    }
    if (!Json()) con_.WriteLine();
  }

  void OwnedLine(uint64_t from, uint64_t to, const ClusterHit& h) {
    const ClusterOwnerInfo& o = owners_.Owners[h.Owner];
    // The chain position of `from`, derived the same way as in Cluster. In JSON the run's state is
    // "free" for a deleted holder and "used" otherwise.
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
    // Sectors are counted in source units, which can differ from the volume's own sector size.
    // `what` adds the copy, entries or cluster detail for each region.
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
      // In JSON, "byte" is left out only for a sector past the volume that has no byte position
      // (UINT64_MAX).
      if (p.Region != RegionKind::PastVolume || p.Byte != UINT64_MAX) line.Num("byte", p.Byte);
      if (p.Region == RegionKind::Fat)
        line.Num("copy", p.Copy).Num("first_entry", p.FirstEntry).Num("last_entry", p.LastEntry);
      if (p.Region == RegionKind::RootRegion)
        line.Num("first_entry", p.FirstEntry).Num("last_entry", p.LastEntry);
      if (p.Region == RegionKind::Data) line.Num("cluster", p.Cluster).Num("offset", p.Offset);
      line.Write();
      // A data sector's JSON line is followed by its cluster's line, without the cluster's bytes.
      if (p.Region == RegionKind::Data) Cluster(p.Cluster, false);
      return;
    }
    con_.WriteLine("Sector " + UIntToStr(sector) + " (" + UIntToStr(unit) + " bytes" +
                   (p.Byte == UINT64_MAX ? "" : ", byte " + UIntToStr(p.Byte)) + "): " + what);
    if (p.Region == RegionKind::Data) {
      Cluster(p.Cluster, false);
    }
    // Dumps only this one sector. UINT64_MAX marks a sector with no byte in the source, so nothing
    // is dumped for it.
    if (p.Byte != UINT64_MAX) DumpBytes(p.Byte, unit);
    con_.WriteLine();
  }

  void BadMap(const DamagePlaces& damage) {
    // HitsByOwner groups the hits by owner index. Owners with no hits were not hit by damage and
    // are skipped.
    const std::vector<std::vector<const ClusterHit*>> byOwner = HitsByOwner(owners_);
    uint64_t files = 0;
    for (size_t o = 0; o < byOwner.size(); ++o) {
      if (byOwner[o].empty()) continue;
      const ClusterOwnerInfo& owner = owners_.Owners[o];
      OwnerDamage d = DamageOf(vi_, owner, byOwner[o], damage);
      const std::vector<ByteRange>& ranges = d.Ranges;
      const uint64_t bytes = d.Bytes, slack = d.Slack;
      // Counts the owners reported. In text mode the heading line comes just before the first one.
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
        if (owner.Deleted) line.Bool("deleted", true);
        line.Raw("ranges", list).Write();
        continue;
      }
      std::string text = OwnerText(owners_, owner) + ": " + UIntToStr(bytes) + " bytes affected";
      if (!ranges.empty()) {
        text += ", bytes ";
        for (size_t i = 0; i < ranges.size(); ++i) {
          if (i) text += ", ";
          // Text lists at most 8 ranges. With 11 ranges, 8 are listed followed by "and 3 ranges
          // more".
          if (i == 8) {
            text += "and " + UIntToStr(ranges.size() - 8) + " ranges more";
            break;
          }
          text += UIntToStr(ranges[i].First) + "-" + UIntToStr(ranges[i].Last);
        }
      }
      if (slack) text += " (and " + UIntToStr(slack) + " bytes of slack)";
      // A hit directory or root also loses the entries it holds, and this note says so.
      if (owner.Kind == OwnerKind::Directory || owner.Kind == OwnerKind::Root)
        text += "; the entries listed there are lost with them";
      if (files == 1) con_.WriteLine("Damaged files and directories:");
      con_.WriteLine("  " + text);
    }
    if (!Json() && files == 0) con_.WriteLine("Damaged files and directories: none");
    // FAT copies and the root region are located by entry numbers, a gap by bytes, and other
    // regions by sectors of the volume.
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
    const uint64_t unallocated = UnheldDamagedBytes(vi_, owners_, damage);
    const uint32_t unit = SourceSectorBytes(vi_, Mbr());
    if (Json()) {
      JsonLine("damaged_elsewhere")
          .Num("unallocated_bytes", unallocated)
          .Num("data_tail_bytes", damage.DataTailBytes)
          .Num("past_volume_bytes", damage.PastVolumeBytes)
          .Write();
      return;
    }
    // Rounds up to whole source sectors: 513 bytes with 512-byte sectors count as 2.
    con_.WriteLine("Unallocated: " + UIntToStr((unallocated + unit - 1) / unit) + " sectors (" +
                   UIntToStr(unallocated) + " bytes) in clusters no file holds");
    // Text omits zero counts here, while the JSON line always carries all three.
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
  // Empty until Run's FindClusterOwners call. Every answer method reads it after that.
  ClusterOwners owners_;
};

}  // namespace

// Returns Run's status, which is kExitOk whenever Run returns.
int WriteWhereAnswers(const TVolumeInfo& vi, const VolumeFound& found,
                      const WhereOptions& options) {
  return Answers(vi, found, options).Run();
}

}  // namespace fatscope
