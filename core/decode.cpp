/*
 * Walks an already parsed JSON tree on behalf of the declaration-driven decoders, and builds the
 * failure texts they share. A cursor points at the value to be read next, and a stack of frames
 * remembers the position in each open object or array. Opening a container pushes a frame, asking
 * for the next key or element aims the cursor at a child, and reaching the end pops the frame, so
 * a nested value must be finished before its parent is asked again. The non-template entry point
 * at the end runs a type-erased decoder over such a walk and converts its failure to a JSON error.
 */
#include "core/decode.hpp"

#include <vector>

#include "core/json.hpp"

namespace korv::decode {

namespace message {

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string name_list(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  // A record without keys thus reports "unknown field `x`, expected nothing".
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (index > 0) out += ", ";
    out += quoted(names[index]);
  }
  return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  return "unknown field `" + std::string(key) + "`, expected " + name_list(keys);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(name) + "`, expected " + name_list(names);
}

std::string record_text(std::string_view name) { return "struct " + std::string(name); }

std::string array_form_text(std::string_view name, std::size_t field_count) {
  return record_text(name) + " with " + std::to_string(field_count) +
         (field_count == 1 ? " element" : " elements");
}

}  // namespace message

std::string Error::display() const {
  std::string out;
  if (!path.empty()) out = path + ": ";
  out += message;
  if (place) {
    out += " at line " + std::to_string(place->line) + " column " + std::to_string(place->column);
  }
  return out;
}

std::string Error::debug(bool pretty) const {
  // The message is printed even when empty and comes first, so each optional part can bring its
  // own leading separator.
  const std::string separator = pretty ? ",\n    " : ", ";
  std::string out = pretty ? "Error {\n    " : "Error { ";
  out += "message: " + json::debug_string(message);
  if (!path.empty()) out += separator + "path: " + json::debug_string(path);
  if (place) {
    out += separator + "line: " + std::to_string(place->line);
    out += separator + "column: " + std::to_string(place->column);
  }
  return out + (pretty ? ",\n}" : " }");
}

namespace {

// The index is used by the enumeration codec to pick from its values, so the names must stand in
// the same order as those values. The first match wins.
std::optional<std::size_t> find_name(std::span<const std::string_view> names,
                                     std::string_view name) {
  for (std::size_t index = 0; index < names.size(); ++index) {
    if (names[index] == name) return index;
  }
  return std::nullopt;
}

Error plain(std::string message) { return Error{std::move(message), {}, std::nullopt}; }

// Reads a parsed value. Objects are visited in ascending key order.
class ValueSource final : public Source {
 public:
  // Only the address of the root is kept, so the tree must outlive the source and stay unchanged
  // while it is read.
  ValueSource(const json::Value& root, Duplicates duplicates)
      : current_(&root), duplicates_(duplicates) {}

  Status read_string(std::string& out) override {
    const json::Value& value = take();
    if (!value.is_string()) return refuse(value, "a string");
    out = value.get_ref<const std::string&>();
    return {};
  }

  Status read_bool(bool& out) override {
    const json::Value& value = take();
    if (!value.is_boolean()) return refuse(value, "a boolean");
    out = value.get<bool>();
    return {};
  }

  Status read_unsigned(std::uint64_t max, std::string_view expected, std::uint64_t& out) override {
    const json::Value& value = take();
    if (value.is_number_unsigned()) {
      out = value.get<std::uint64_t>();
      // The number is stored before the range check, so it counts only on success; the codecs read
      // into a local for that reason. With a maximum of 255, both 300 and -1 end as an invalid
      // value, while a string is an invalid type.
      if (out <= max) return {};
    } else if (!value.is_number_integer()) {
      return refuse(value, expected);
    }
    return std::unexpected(plain(message::invalid_value(json::describe(value), expected)));
  }

  Status read_signed(std::int64_t min, std::int64_t max, std::string_view expected,
                     std::int64_t& out) override {
    const json::Value& value = take();
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      // Comparing as unsigned keeps a number above the signed range from wrapping to a negative
      // one. The lower bound needs no check here as long as min is not above zero and max is not
      // negative. For i32, 3000000000 exceeds 2147483647 and is refused.
      if (number <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(number);
        return {};
      }
    } else if (value.is_number_integer()) {
      out = value.get<std::int64_t>();
      if (out >= min && out <= max) return {};
    } else {
      return refuse(value, expected);
    }
    return std::unexpected(plain(message::invalid_value(json::describe(value), expected)));
  }

  Status read_float(std::string_view expected, double& out) override {
    const json::Value& value = take();
    // Integers pass as well, so 3 is read as 3.0.
    if (!value.is_number()) return refuse(value, expected);
    out = value.get<double>();
    return {};
  }

  Result<bool> take_null() override {
    // Looks without taking, so that after a false answer the optional's inner codec still finds
    // the value.
    if (!current_->is_null()) return false;
    take();
    return true;
  }

  Result<std::size_t> read_variant(std::span<const std::string_view> names) override {
    const json::Value& value = take();
    if (value.is_string()) return variant_named(value.get_ref<const std::string&>(), names);
    if (!value.is_object()) return std::unexpected(refuse(value, "string or map").error());
    const auto& members = value.get_ref<const json::Object&>();
    // Besides a bare string, an object with one member is accepted if its content is null: {"a":
    // null} means the same as "a". An empty object or one with two members is refused here.
    if (members.size() != 1) {
      return std::unexpected(plain(message::invalid_value("map", "map with a single key")));
    }
    const auto& [name, content] = *members.begin();
    auto index = variant_named(name, names);
    // The name is checked first, so an unknown name is reported even when its content is wrong
    // too.
    if (index && !content.is_null()) return std::unexpected(refuse(content, "unit").error());
    return index;
  }

  Status read_value(json::Value& out) override {
    out = take();
    return {};
  }

  Status skip_value() override {
    // Nothing below the value has to be walked, since the parent frame moved past it when it was
    // announced.
    take();
    return {};
  }

  // The returned shape tells the decoder whether to go on with next_key() or next_element(); the
  // pushed frame supports only the matching one.
  Result<Shape> begin_record(std::string_view name) override {
    const json::Value& value = take();
    if (value.is_object()) {
      frames_.push_back(Frame::of_object(value));
      return Shape::Object;
    }
    if (value.is_array()) {
      frames_.push_back(Frame::of_array(value));
      return Shape::Array;
    }
    return std::unexpected(refuse(value, message::record_text(name)).error());
  }

  Status begin_list() override {
    const json::Value& value = take();
    if (!value.is_array()) return refuse(value, "a sequence");
    frames_.push_back(Frame::of_array(value));
    return {};
  }

  Status begin_map() override {
    const json::Value& value = take();
    if (!value.is_object()) return refuse(value, "a map");
    frames_.push_back(Frame::of_object(value));
    return {};
  }

  Result<std::optional<std::string_view>> next_key() override {
    // Fetched anew on each call, because opening a nested container may reallocate the stack.
    Frame& frame = frames_.back();
    if (frame.member == frame.members_end) {
      // Popping brings the parent's frame back to the top, so the closed container must not be
      // asked again.
      frames_.pop_back();
      return std::optional<std::string_view>();
    }
    const auto& [key, value] = *frame.member;
    ++frame.member;
    // The check comes before the key reaches the decoder, so it also covers keys the record does
    // not list, and the value is never read.
    if (duplicates_ == Duplicates::Refuse && frame.object->was_repeated(key)) {
      return std::unexpected(plain(message::duplicate_field(key)));
    }
    current_ = &value;
    return std::optional<std::string_view>(key);
  }

  Result<bool> next_element() override {
    Frame& frame = frames_.back();
    if (frame.next_index == frame.elements->size()) {
      frames_.pop_back();
      return false;
    }
    current_ = &(*frame.elements)[frame.next_index++];
    return true;
  }

  Status end_array() override {
    // Copied, because the pop would leave a reference dangling. Valid only while the array is
    // open: once next_element() has answered false, its frame is already gone.
    const Frame frame = frames_.back();
    frames_.pop_back();
    // The index equals the number of elements handed out. A pair read from [1, 2, 3] stops at 2 of
    // 3 and gives "invalid length 3, expected fewer elements in array".
    if (frame.next_index == frame.elements->size()) return {};
    return std::unexpected(
        plain(message::invalid_length(frame.elements->size(), "fewer elements in array")));
  }

  Error error(std::string message) override { return plain(std::move(message)); }

 private:
  // One open container. Either the object part or the elements pointer is set, and the other stays
  // null; everything points into the tree and owns nothing.
  struct Frame {
    const json::Object* object = nullptr;
    json::Object::const_iterator member{};
    json::Object::const_iterator members_end{};
    const json::Array* elements = nullptr;
    std::size_t next_index = 0;

    static Frame of_object(const json::Value& value) {
      const auto& members = value.get_ref<const json::Object&>();
      return Frame{&members, members.begin(), members.end(), nullptr, 0};
    }
    static Frame of_array(const json::Value& value) {
      return Frame{nullptr, {}, {}, &value.get_ref<const json::Array&>(), 0};
    }
  };

  const json::Value& take() {
    const json::Value* value = current_;
    // A second read without a new key or element then sees null instead of the same value again.
    current_ = &null_;
    return *value;
  }

  static Status refuse(const json::Value& value, std::string_view expected) {
    return std::unexpected(plain(message::invalid_type(json::describe(value), expected)));
  }

  static Result<std::size_t> variant_named(std::string_view name,
                                           std::span<const std::string_view> names) {
    if (auto index = find_name(names, name)) return *index;
    return std::unexpected(plain(message::unknown_variant(name, names)));
  }

  // Points at the root, at a child of the top frame or at null_, and is not a null pointer in any
  // of these states.
  const json::Value* current_;
  Duplicates duplicates_;
  std::vector<Frame> frames_;
  json::Value null_;
};

}  // namespace

Status Codec<json::Value>::decode(Source& source, json::Value& out) {
  // No kind is checked here, so a free value may be null, a number or a whole subtree.
  return source.read_value(out);
}

void Codec<json::Value>::write(json::Writer& writer, const json::Value& value) {
  json::write_value(writer, value);
}

namespace detail {

json::Error to_json_error(Error error) {
  // The key path is dropped, as only the message and the place are carried over.
  return json::Error{std::move(error.message), error.place};
}

// The decoder casts out back to its own type, so both must come from the same T. After a failure
// the target may be partly filled, and from_value() discards it.
std::expected<void, json::Error> run_on_json_value(const json::Value& value, Duplicates duplicates,
                                                   DecodeInto decode, void* out) {
  ValueSource source(value, duplicates);
  if (auto read = decode(source, out); !read) {
    return std::unexpected(to_json_error(std::move(read.error())));
  }
  return {};
}

// A null pointer means that the key is missing or that the value is no object, and argument()
// treats both as absent. A member that is present but null still yields a pointer and gets
// decoded. The pointer refers into the object given.
const json::Value* find_member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const json::Object&>();
  const auto found = members.find(key);
  return found == members.end() ? nullptr : &found->second;
}

}  // namespace detail

}  // namespace korv::decode
