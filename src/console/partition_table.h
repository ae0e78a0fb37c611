// The table of every partition of a whole disk (--partitions), written
// from the partition step's rows.
#pragma once

#include <string>

#include "volume/disk/mbr.h"

namespace fatscope {

// The size of `bytes` in binary units: "300 MiB", "1.5 GiB", "512 B".
std::string BinarySize(uint64_t bytes);

// The sentence of a stop row: where the table or chain stops, and why.
std::string StopText(const PartitionStop& stop);

// Writes the table to the console: a heading, one line per row, a stop
// row's reason on its own line.
void WritePartitionTable(const DiskPartitions& disk);

}  // namespace fatscope
