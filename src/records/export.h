#pragma once
// The records of a store as text for other programs: CSV (RFC 4180: one header row naming the
// fields, CR LF line ends, a field quoted when it holds a comma, a quote or a line end) or JSON
// Lines (one object a line). The fields, their order and types are docs/cli.md's "Records".

#include <ostream>
#include <string>
#include <vector>

#include "records/record_store.h"

namespace records {

enum class ExportFormat { csv, jsonl };

// The field names, in the order both formats give them.
const std::vector<std::string>& record_fields();

// Writes every record of store to out; false with the line in *error when the store could not
// be read or out failed (what was written before stays).
bool export_records(const Store& store, ExportFormat format, std::ostream& out, std::string* error);

}  // namespace records
