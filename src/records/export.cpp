/*
 * Turns the records a store hands out one at a time into CSV or JSON Lines text. export_records
 * walks the store through each_record, fields_of flattens a record into a list of typed values,
 * and that list goes out field by field through csv_field or as one JSON object. Values meet their
 * names by position alone, so fields_of and record_fields must keep the same order and length.
 */
#include "records/export.h"

#include <nlohmann/json.hpp>

namespace records {

namespace {

// Each field's value: a text, a number, or none (empty in CSV, null in JSON).
struct Field {
  enum Kind { text, number, none } kind;
  std::string value;  // a number's in decimal
  int64_t n = 0;
};

std::vector<Field> fields_of(const Record& r) {
  auto text = [](const std::string& s) { return Field{Field::text, s}; };
  auto number = [](int64_t n) { return Field{Field::number, std::to_string(n), n}; };
  // Tests whether the optional holds a value, not what it holds: serial index 0 gives the number
  // 0, and only an absent one gives an empty field or null.
  auto maybe = [&](const auto& n) { return n ? number(int64_t(*n)) : Field{Field::none, ""}; };
  return {number(r.id),    text(r.time),         text(r.station),         text(r.emulator),
          text(r.job),     text(r.job_checksum), text(r.file_sha256),     number(r.cksum),
          text(r.mode),    number(r.position),   text(r.serial),          maybe(r.serial_index),
          text(r.outcome), text(r.reason_code),  maybe(r.verify_address), number(r.duration_ms)};
}

// A quote inside a quoted field is doubled, so a"b comes out as "a""b"; a value with no special
// character goes out as it is.
void csv_field(std::ostream& out, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    out << value;
    return;
  }
  out << '"';
  for (char c : value) {
    if (c == '"') out << '"';
    out << c;
  }
  out << '"';
}

}  // namespace

const std::vector<std::string>& record_fields() {
  static const std::vector<std::string> names = {
      "id",   "time",     "station", "emulator",     "job",     "job_checksum", "file_sha256",    "cksum",
      "mode", "position", "serial",  "serial_index", "outcome", "reason_code",  "verify_address", "duration_ms"};
  return names;
}

bool export_records(const Store& store, ExportFormat format, std::ostream& out, std::string* error) {
  const std::vector<std::string>& names = record_fields();
  if (format == ExportFormat::csv) {
    for (size_t i = 0; i < names.size(); ++i) out << (i ? "," : "") << names[i];
    out << "\r\n";
  }
  bool read = store.each_record(
      [&](const Record& record) {
        std::vector<Field> fields = fields_of(record);
        if (format == ExportFormat::csv) {
          for (size_t i = 0; i < fields.size(); ++i) {
            if (i) out << ',';
            csv_field(out, fields[i].value);
          }
          out << "\r\n";
        } else {
          nlohmann::ordered_json line = nlohmann::ordered_json::object();
          for (size_t i = 0; i < fields.size(); ++i) {
            const Field& f = fields[i];
            if (f.kind == Field::text)
              line[names[i]] = f.value;
            else if (f.kind == Field::number)
              line[names[i]] = f.n;
            else
              line[names[i]] = nullptr;
          }
          // Text from outside that is no valid UTF-8 becomes U+FFFD rather than ending the export.
          out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
        }
        // A failed stream ends the walk early, yet each_record still returns true then, so the
        // stream is looked at again after it.
        return bool(out);
      },
      error);
  if (!read) return false;
  if (!out) {
    if (error) *error = "the export could not be written";
    return false;
  }
  return true;
}

}  // namespace records
