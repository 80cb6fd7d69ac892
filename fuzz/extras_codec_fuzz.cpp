// The extras codec. Any BLOB decodes without crashing and within the size
// cap; any text within the cap encodes and decodes back to itself (invalid
// UTF-8 as U+FFFD).

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "fuzz/fuzz_input.hpp"
#include "storage/extras_codec.hpp"
#include "storage/sqlite.hpp"

namespace {

using korv::fuzz::check;

korv::sqlite::Connection& connection() {
  static korv::sqlite::Connection db = [] {
    auto opened =
        korv::sqlite::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    check(opened.has_value(), "an in-memory database opens");
    return std::move(*opened);
  }();
  return db;
}

// The BLOB's decoded extras, as a stored row would give them.
korv::sqlite::Result<std::optional<std::string>> decode_blob(std::string_view blob) {
  auto statement = korv::sqlite::Statement::prepare(connection(), "SELECT ?");
  check(statement.has_value(), "the query prepares");
  check(statement->bind_blob(1, std::as_bytes(std::span(blob.data(), blob.size()))).has_value(),
        "the BLOB binds");
  auto stepped = statement->step();
  check(stepped.has_value() && *stepped, "the query gives a row");
  return korv::decode_extras(*statement, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_blob(bytes);
  if (decoded && *decoded)
    check((*decoded)->size() <= korv::kMaxExtrasBytes * 3, "decoding is capped");

  auto encoded = korv::encode_extras(bytes);
  if (!encoded) return 0;
  const std::string_view stored(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  auto back = decode_blob(stored);
  check(back.has_value() && back->has_value(), "encoded extras decode");
  check(**back == korv::utf8_lossy(bytes), "extras survive encoding");

  // The per-file compressor writes the same stored form.
  static korv::ExtrasCompressor compressor;
  const auto frame = compressor.compress(bytes);
  auto from_frame =
      decode_blob(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  check(from_frame.has_value() && from_frame->has_value() && **from_frame == **back,
        "both encoders agree");
  return 0;
}
