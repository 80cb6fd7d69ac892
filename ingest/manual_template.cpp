/*
 * Turns a hand-made column mapping into a template in two forms: an in-memory Template and YAML
 * text for disk. Both are built separately from the same mapping, so a new column has to be added
 * to data_mapping_of and to manual_mapping_to_yaml. The YAML grows by appending to one string, and
 * each name, header, format and regex passes through yaml_string_scalar, which picks the quoting.
 * save_mapping_as_user_template runs the full path of building the text, parsing it as a trial and
 * writing it, so a text the parser refuses never reaches the folder.
 */
#include "ingest/manual_template.hpp"

#include <cstdint>
#include <system_error>

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/yaml.hpp"

namespace korv {
namespace {

// Sensor leaves the switch for the final return, which also covers a value outside the
// enumerators. With no default label, a compiler can still warn about a new enumerator.
std::string_view kind_text(LayerKindHint kind) {
  switch (kind) {
    case LayerKindHint::Wind: return "wind";
    case LayerKindHint::Boundaries: return "boundaries";
    case LayerKindHint::Sensor: break;
  }
  return "sensor";
}

// An absent header stays absent instead of becoming a reference to a column named "". The second
// member is the format, which only date and time columns carry.
std::optional<ColumnRef> column_ref(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  return ColumnRef{*header, std::nullopt};
}

std::optional<ColumnRef> time_ref(const std::optional<ColumnTime>& column) {
  if (!column) return std::nullopt;
  return ColumnRef{column->header, column->format};
}

DataMapping data_mapping_of(const ManualMapping& mapping) {
  DataMapping out;
  out.latitude = ColumnRef{mapping.latitude, std::nullopt};
  out.longitude = ColumnRef{mapping.longitude, std::nullopt};
  out.date = time_ref(mapping.date);
  out.time = time_ref(mapping.time);
  out.altitude = column_ref(mapping.altitude);
  out.pitch = column_ref(mapping.pitch);
  out.roll = column_ref(mapping.roll);
  out.heading = column_ref(mapping.heading);
  out.ground_speed = column_ref(mapping.ground_speed);
  out.wind_speed = column_ref(mapping.wind_speed);
  out.wind_direction = column_ref(mapping.wind_direction);
  out.wind_height = column_ref(mapping.wind_height);
  // The primary value becomes a data value for sensor layers only. manual_mapping_to_yaml tests
  // the same condition, and the two must stay equal for both forms to read the same columns.
  if (mapping.layer_kind == LayerKindHint::Sensor && mapping.primary_value) {
    out.data_values.push_back(DataValue{*mapping.primary_value, std::nullopt, std::nullopt});
  }
  return out;
}

// --- YAML scalars ---

// The code point starting at `index` of valid UTF-8 and its length; a byte
// that starts no valid sequence counts as itself.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t index) {
  const auto lead = static_cast<unsigned char>(text[index]);
  // The lead byte alone gives the length: 0xC3 gives 2 and 0xE2 gives 3. A continuation byte, 0x80
  // to 0xBF, gives 1, so callers always advance.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  // A sequence cut off by the end of the text yields its lead byte alone, which keeps the loop
  // below within bounds.
  if (index + length > text.size()) return {lead, 1};
  // The shift leaves the payload bits of the lead byte, five of them for length 2. For C3 A9, 0xC3
  // & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
  char32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i)
    value = (value << 6) | (static_cast<unsigned char>(text[index + i]) & 0x3f);
  return {value, length};
}

// Line breaks, control characters and what YAML may not carry unescaped.
bool needs_escape(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
         c == 0xfeff || c == 0xfffe || c == 0xffff;
}

// Steps by whole characters, because a continuation byte between 0x80 and 0x9F would look like a
// control character if tested alone.
bool has_escaped_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = code_point_at(text, i);
    if (needs_escape(c)) return true;
    i += length;
  }
  return false;
}

void append_hex(std::string& out, char32_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 15];
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    auto [c, length] = code_point_at(text, i);
    // The short escapes come before the range test, which would otherwise write a line feed as
    // \x0A. The quote and the backslash need their own cases because needs_escape does not report
    // them.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (!needs_escape(c)) {
          out.append(text.substr(i, length));
        } else if (c <= 0xff) {
          out += "\\x";
          append_hex(out, c, 2);
        } else {
          // Four digits are enough, as the largest value needs_escape reports is 0xFFFF.
          out += "\\u";
          append_hex(out, c, 4);
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

// Doubling the quote is the only escape this style has, so "it's" becomes 'it''s'. Text with line
// breaks or control characters must go to double_quoted instead.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Whether the text, written plain as a mapping value, reads back as the same
// string: asked of the reader itself rather than of a copy of YAML's rules.
bool reads_back_plain(std::string_view text) {
  // An empty plain value would read as null, not as an empty string.
  if (text.empty()) return false;
  const std::string document = "k: " + std::string(text) + "\n";
  yaml::Stream stream(document);
  const yaml::Document& read = stream.document();
  // One key with one scalar gives four events: mapping start, key, value and mapping end. The
  // value is therefore at index 2, and other counts mean the text changed the structure.
  if (read.fault || read.events.size() != 4) return false;
  const yaml::Event& value = read.events[2];
  if (value.kind != yaml::EventKind::Scalar || value.style != yaml::ScalarStyle::Plain) return false;
  // Catches text that parses but loses something: "a #b" would come back as "a", with the rest
  // taken as a comment.
  if (read.text(value) != text || !read.tag(value).empty()) return false;
  // Text such as "12" or "true" returns with the same characters but not as a string, so it needs
  // quotes.
  if (yaml::type_scalar(value, read.text(value)).type != yaml::ScalarType::String) return false;
  return stream.finish().has_value();
}

// Only the value is quoted. The key goes out as it stands, so it must be valid as a plain YAML
// key; the callers pass fixed literals.
void append_entry(std::string& out, std::string_view indent, std::string_view key,
                  std::string_view value) {
  out += indent;
  out += key;
  out += ": ";
  out += yaml_string_scalar(value);
  out += '\n';
}

// The lines of `block`, each indented.
void append_indented(std::string& out, std::string_view indent, std::string_view block) {
  while (!block.empty()) {
    const auto end = block.find('\n');
    // Each line keeps its line feed, and a last line without one is taken whole. It is never empty
    // here, so the loop always shortens the block.
    const auto line = block.substr(0, end == std::string_view::npos ? block.size() : end + 1);
    out += indent;
    out += line;
    block.remove_prefix(line.size());
  }
}

// An absent column writes no key at all, matching the unset member in the in-memory template.
void append_column(std::string& out, std::string_view key, const std::optional<std::string>& header) {
  if (!header) return;
  out += "  ";
  out += key;
  out += ":\n";
  append_indented(out, "    ", yaml_column(*header));
}

void append_time_column(std::string& out, std::string_view key,
                        const std::optional<ColumnTime>& column) {
  if (!column) return;
  out += "  ";
  out += key;
  out += ":\n";
  append_indented(out, "    ", yaml_column_with_format(column->header, column->format));
}

// --- Saving ---

std::unexpected<IngestError> io_error(int code) {
  return std::unexpected(IngestError::os(OsError{code}));
}

}  // namespace

std::expected<Template, IngestError> template_from_manual_mapping(const ManualMapping& mapping,
                                                                  std::string_view name,
                                                                  std::string_view match_regex) {
  Template out;
  out.name = std::string(name);
  out.layer_kind = mapping.layer_kind;
  out.primary_value = mapping.primary_value;
  out.match_regex = std::string(match_regex);
  // These values have to match the file-format literals in manual_mapping_to_yaml, or the saved
  // template would read files differently from the manual ingest.
  out.file_format = FileFormat{true, U',', std::nullopt, U'.'};
  out.data_mapping = data_mapping_of(mapping);
  out.source = TemplateSource::User;
  // Runs after match_regex is set, and only the error is used here: a bad pattern fails now
  // instead of at the first match.
  if (auto compiled = compile_match_regex(out); !compiled)
    return std::unexpected(std::move(compiled.error()));
  return out;
}

// The order matters. Escapes exist only in double quotes, so that test comes first; plain is tried
// next, and single quotes take the rest. Thus wind stays plain, 12 becomes '12' and empty text
// becomes ''.
std::string yaml_string_scalar(std::string_view text) {
  if (has_escaped_character(text)) return double_quoted(text);
  if (reads_back_plain(text)) return std::string(text);
  return single_quoted(text);
}

std::string yaml_column(std::string_view header) {
  std::string out;
  append_entry(out, "", "header", header);
  return out;
}

std::string yaml_column_with_format(std::string_view header, std::string_view format) {
  std::string out = yaml_column(header);
  append_entry(out, "", "format", format);
  return out;
}

std::string manual_mapping_to_yaml(const ManualMapping& mapping, std::string_view name,
                                   std::string_view match_regex) {
  // Governs both the primary-value line and the data-values list, so neither appears without the
  // other.
  const bool writes_value = mapping.layer_kind == LayerKindHint::Sensor && mapping.primary_value;
  std::string out;
  append_entry(out, "", "name", name);
  out += "file-type: CSV\n";
  out += "layer-kind: ";
  out += kind_text(mapping.layer_kind);
  out += '\n';
  if (writes_value) append_entry(out, "", "primary-value", *mapping.primary_value);
  append_entry(out, "", "match-regex", match_regex);
  // A plain YAML scalar cannot start with a comma, so the separator needs its quotes.
  out += "file-format:\n  has-header: true\n  separator: ','\n  decimal-separator: '.'\n";
  out += "data-mapping:\n";
  // Ascending byte order of the keys.
  append_column(out, "altitude", mapping.altitude);
  if (writes_value) {
    out += "  data-values:\n";
    // The dash goes before every line of the block, which works because yaml_column gives exactly
    // one. A second line would become a second list item.
    append_indented(out, "  - ", yaml_column(*mapping.primary_value));
  }
  append_time_column(out, "date", mapping.date);
  append_column(out, "ground-speed", mapping.ground_speed);
  append_column(out, "heading", mapping.heading);
  append_column(out, "latitude", mapping.latitude);
  append_column(out, "longitude", mapping.longitude);
  append_column(out, "pitch", mapping.pitch);
  append_column(out, "roll", mapping.roll);
  append_time_column(out, "time", mapping.time);
  append_column(out, "wind-direction", mapping.wind_direction);
  append_column(out, "wind-height", mapping.wind_height);
  append_column(out, "wind-speed", mapping.wind_speed);
  return out;
}

// Replaces per character, not per byte: "Föhn 1" gives "F_hn_1.yaml". Path separators are replaced
// too, so the result is a single path component. Different names can map to one file, as "a b" and
// "a/b" do, and the later save then replaces the earlier.
std::string user_template_file_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    auto [c, length] = code_point_at(name, i);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out += kept ? static_cast<char>(c) : '_';
    i += length;
  }
  out += ".yaml";
  return out;
}

std::expected<std::filesystem::path, IngestError> save_user_template(
    const std::filesystem::path& folder, std::string_view name, std::string_view text) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  // The error code is tested, not the returned bool, which is also false when the folder already
  // exists.
  if (made) return io_error(made.value());
  auto target = folder / user_template_file_name(name);
  // Through a renamed temporary, so two saves to one name never mix their
  // texts and a reader never sees half a template.
  if (auto written = write_file_atomically(target, text); !written)
    return std::unexpected(IngestError::os(written.error()));
  return target;
}

std::optional<std::string> save_mapping_as_user_template(const std::filesystem::path& folder,
                                                         const ManualMapping& mapping,
                                                         std::string_view name,
                                                         std::string_view match_regex) {
  static constexpr std::string_view kPrefix = "template not saved: ";
  if (name.empty()) return std::string(kPrefix) + "the template name is empty";
  const std::string text = manual_mapping_to_yaml(mapping, name, match_regex);
  // The parse result is dropped; only its success counts. It applies the reader's full rules to
  // the exact text that is then written.
  if (auto loadable = parse_template(text, TemplateSource::User); !loadable)
    return std::string(kPrefix) + loadable.error().display();
  if (auto saved = save_user_template(folder, name, text); !saved)
    return std::string(kPrefix) + saved.error().display();
  return std::nullopt;
}

}  // namespace korv
