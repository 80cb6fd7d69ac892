/*
 * Checks how extras text survives compression, storage in SQLite and decoding, and how damaged or
 * oversized values are refused. The fixture keeps one in-memory table: its decode helpers empty
 * it, insert a single value, then step a fresh select and call decode_extras on the live row. The
 * free helpers build unusual zstd input, such as frames without a content size, long runs of zeros
 * and a hand-made header. The sink test at the end works on a real store instead, to show what a
 * write puts into the column and which text it turns away.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstddef>
#include <string>
#include <vector>

#include "storage/extras_codec.hpp"
#include "storage/extras_decoder.hpp"
#include "storage/tests/layer_testing.hpp"

namespace korv {
namespace {

using testing::sensor_point;
using Bytes = std::vector<std::byte>;

Bytes bytes_of(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return Bytes(data, data + text.size());
}

// Zstd frames laid end to end form one valid input that decodes to the joined texts. Taking `a` by
// value lets a temporary be extended without copying it first.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Streams `size` zero bytes through a compressor, so even a large bomb is
// built without holding its inflated form.
Bytes zero_bomb(std::size_t size, bool with_content_size = true) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, with_content_size ? 1 : 0);
  // The pledge must come before the first compress call and equal the bytes streamed in total, or
  // zstd fails the frame. It is what lets the header state the size, since the compressor sees the
  // input only chunk by chunk.
  if (with_content_size) ZSTD_CCtx_setPledgedSrcSize(context, size);
  const std::string zeros(65536, '\0');
  Bytes out;
  std::vector<std::byte> chunk(ZSTD_CStreamOutSize());
  std::size_t left = size;
  for (;;) {
    // A size of 16777217 gives 256 full chunks and then one byte; 16777216 ends the frame with its
    // 256th full chunk.
    const std::size_t take = std::min(left, zeros.size());
    left -= take;
    // The last chunk itself carries the end directive, so no empty extra call is needed. A size of
    // 0 still makes one pass and yields a complete empty frame.
    const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{zeros.data(), take, 0};
    std::size_t remaining = 0;
    // The two modes stop on different signs. While continuing, the input has to be consumed; when
    // ending, zstd returns how much is still to be flushed, and only 0 means the frame is
    // complete.
    do {
      ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
      remaining = ZSTD_compressStream2(context, &output, &input, mode);
      out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(output.pos));
    } while (mode == ZSTD_e_end ? remaining != 0 : input.pos < input.size);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(context);
  return out;
}

Bytes frame_without_content_size(std::string_view text) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // Needed even though no size is pledged: when the whole input arrives in one call with the end
  // directive, zstd knows its size and would write it into the header.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // An output at least as large as the compress bound lets the single call below finish the frame,
  // so no flush loop is needed.
  Bytes out(ZSTD_compressBound(text.size()) + 16);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{text.data(), text.size(), 0};
  ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
  out.resize(output.pos);
  ZSTD_freeCCtx(context);
  return out;
}

// Values in a one-column table named like the real column.
class ExtrasDecodeTest : public ::testing::Test {
 protected:
  // The database lives as long as this connection, and gtest builds a new fixture for each test,
  // so no rows carry over between tests.
  ExtrasDecodeTest() : connection_(*sqlite::Connection::open(":memory:", 0x2 | 0x4)) {
    testing::raw_execute(connection_, "CREATE TABLE t (extras_json TEXT)");
  }

  sqlite::Result<std::optional<std::string>> decode_blob(const Bytes& blob) {
    // Emptying the table first keeps exactly one row in it; decode_stored selects without a WHERE
    // and reads the first row it gets.
    testing::raw_execute(connection_, "DELETE FROM t");
    auto insert = *sqlite::Statement::prepare(connection_, "INSERT INTO t VALUES (?)");
    (void)insert.bind_blob(1, blob);
    (void)insert.run();
    return decode_stored();
  }

  // An empty BLOB needs a literal: binding no bytes stores NULL.
  sqlite::Result<std::optional<std::string>> decode_literal(std::string_view literal) {
    testing::raw_execute(connection_, "DELETE FROM t; INSERT INTO t VALUES (" +
                                          std::string(literal) + ")");
    return decode_stored();
  }

  // The statement must stand on a row before decode_extras reads it, hence the step. `column` goes
  // to the decoder alone: the select has one column, so 1 asks for an index beyond the result.
  sqlite::Result<std::optional<std::string>> decode_stored(int column = 0) {
    auto select = *sqlite::Statement::prepare(connection_, "SELECT extras_json FROM t");
    EXPECT_TRUE(*select.step());
    return decode_extras(select, column);
  }

  sqlite::Connection connection_;
};

TEST_F(ExtrasDecodeTest, RoundTripsTheTextByteForByte) {
  const std::string texts[] = {"", R"({"note":"ü ✓ 𝄞"})", std::string(100000, 'x')};
  for (const std::string& text : texts) {
    const Bytes blob = *encode_extras(text);
    // Even an empty text yields a frame with some bytes. Without them the bind would store NULL,
    // and an empty text could not be told from an absent one.
    EXPECT_FALSE(blob.empty());
    EXPECT_EQ(decode_blob(blob).value(), text);
  }
}

// A large read holds a decoded text per row: each may keep no more room
// than its frame declared (it once kept a whole 8 KiB output step).
TEST_F(ExtrasDecodeTest, ADecodedTextKeepsNoRoomBeyondItsDeclaredSize) {
  // The sizes lie on both sides of 8 KiB. The smallest, 40, exceeds the in-object buffer of the
  // usual std::string implementations, whose fixed capacity would break the bound for a tiny text.
  for (const std::size_t size : {40, 600, 9000, 100000}) {
    auto decoded = decode_blob(*encode_extras(std::string(size, 'x')));
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ((*decoded)->size(), size);
    EXPECT_LE((*decoded)->capacity(), size + 1) << size;
  }
}

TEST_F(ExtrasDecodeTest, FramesAndEncodingsAllDecode) {
  struct Case {
    const char* what;
    Bytes blob;
    std::string text;
  };
  // Invalid UTF-8 comes back as U+FFFD, the bytes EF BF BD; the cut sequence E2 82 becomes one
  // such character, not two. Literals are split before "b" because a hex escape would take it as
  // another digit. The last case shows that the cap itself is still allowed.
  const Case cases[] = {
      {"two frames", concat(*encode_extras("{\"a\":"), *encode_extras("1}")), "{\"a\":1}"},
      {"no content size", frame_without_content_size("{\"b\":2}"), "{\"b\":2}"},
      {"invalid byte", *encode_extras("a\xFF" "b"), "a\xEF\xBF\xBD" "b"},
      {"cut sequence at end", *encode_extras("x\xE2\x82"), "x\xEF\xBF\xBD"},
      {"exactly the cap", zero_bomb(kMaxExtrasBytes), std::string(kMaxExtrasBytes, '\0')},
  };
  for (const Case& c : cases) {
    auto decoded = decode_blob(c.blob);
    ASSERT_TRUE(decoded) << c.what << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.text) << c.what;
  }
}

TEST_F(ExtrasDecodeTest, DamagedValuesFailNamingTheColumn) {
  const Bytes whole = *encode_extras(R"({"k":"some longer value"})");
  const Bytes cut(whole.begin(), whole.end() - 3);
  const Bytes corrupt = bytes_of("definitely not zstd");
  // Asking zstd for the reason keeps the expected message in step with the linked library. No
  // output buffer is needed, as this input already fails at its first bytes.
  const std::string corrupt_reason =
      ZSTD_getErrorName(ZSTD_decompress(nullptr, 0, corrupt.data(), corrupt.size()));
  const Bytes bomb = zero_bomb(kMaxExtrasBytes + 1);
  // More than 16 MiB fits in under 1 KiB here, so the length of a stored blob says nothing about
  // the size it inflates to.
  EXPECT_LT(bomb.size(), 1024u);

  struct Case {
    const char* what;
    Bytes blob;
    std::string message;
  };
  const Case cases[] = {
      {"empty", {}, "conversion error from type Blob at index: 0, incomplete frame"},
      {"cut", cut, "conversion error from type Blob at index: 0, incomplete frame"},
      {"corrupt", corrupt, "conversion error from type Blob at index: 0, " + corrupt_reason},
      {"over the cap", bomb,
       "conversion error from type Blob at index: 0, decompressed extras exceed 16777216 bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = c.blob.empty() ? decode_literal("X''") : decode_blob(c.blob);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().message, c.message) << c.what;
  }
  // TEXT affinity converts no blobs, so the same column can hold either type. A Text value is
  // refused for its type even though it is readable JSON, and this message also gives the column
  // name.
  testing::raw_execute(connection_, "DELETE FROM t; INSERT INTO t VALUES ('{}')");
  auto text = decode_stored();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "invalid column type Text at index: 0, name: extras_json");
  auto beyond = decode_stored(1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "invalid column index: 1");
  // NULL is a success without a text, whereas the empty blob above is an error.
  testing::raw_execute(connection_, "DELETE FROM t; INSERT INTO t VALUES (NULL)");
  EXPECT_EQ(decode_stored().value(), std::nullopt);
}

// One frame of `size` raw bytes (256 … 65791) that declares its size and asks
// for a 128 MiB window.
Bytes wide_window_frame(std::size_t size) {
  // The two-byte size field holds the size less 256, which sets the range above: 300 is stored as
  // 44, and 9000 as 8744, which needs both bytes.
  const std::size_t declared = size - 256;
  // The shift binds before the OR: bit 0 marks the last block, the zero bits 1 and 2 mean raw, and
  // the size starts at bit 3. For 300 this is 2401, or 0x000961, written low byte first as 61 09
  // 00.
  const std::size_t block = 1 | size << 3;  // the last block, raw
  const unsigned char header[] = {0x28, 0xB5, 0x2F, 0xFD, 0x40, 0x88,
                                  static_cast<unsigned char>(declared), static_cast<unsigned char>(declared >> 8),
                                  static_cast<unsigned char>(block), static_cast<unsigned char>(block >> 8),
                                  static_cast<unsigned char>(block >> 16)};
  Bytes frame;
  for (const unsigned char byte : header) frame.push_back(static_cast<std::byte>(byte));
  frame.resize(frame.size() + size, std::byte{'a'});
  return frame;
}

// The window a frame asks for counts only where the output cannot take the
// frame at once: a small frame decodes whatever its window, a larger one
// beyond the decoder's window is refused, on either path of the decoder.
TEST_F(ExtrasDecodeTest, AWideWindowIsRefusedOnlyBeyondTheFirstOutputStep) {
  auto small = decode_blob(wide_window_frame(300));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(*small, std::string(300, 'a'));
  // The header asks for the same window as before; only the size differs, so the size decides the
  // outcome.
  auto large = decode_blob(wide_window_frame(9000));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "conversion error from type Blob at index: 0, " +
                                       std::string(ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)));
}

// A read reuses one decoder for every row: a row that failed part way, or
// a frame cut short, must leave nothing behind for the next row.
TEST_F(ExtrasDecodeTest, OneDecoderGivesEveryRowWhatItGivesAlone) {
  const Bytes first = *encode_extras(R"({"k":"first"})");
  const Bytes whole = *encode_extras(R"({"k":"some longer value"})");
  // Each failing blob, the cut one, the corrupt one and the bomb, is followed directly by a good
  // one, where leftover decoder state would show. The first blob returns at the end for the same
  // reason.
  const std::vector<Bytes> blobs = {
      first,
      Bytes(whole.begin(), whole.end() - 3),
      *encode_extras(R"({"k":"after a cut"})"),
      bytes_of("definitely not zstd"),
      concat(*encode_extras("{\"a\":"), *encode_extras("1}")),
      {},
      zero_bomb(kMaxExtrasBytes + 1),
      frame_without_content_size("{\"b\":2}"),
      first,
  };
  testing::raw_execute(connection_, "DELETE FROM t");
  for (const Bytes& blob : blobs) {
    auto insert = *sqlite::Statement::prepare(connection_, "INSERT INTO t VALUES (?)");
    (void)insert.bind_blob(1, blob);  // no bytes: NULL
    (void)insert.run();
  }
  auto select = *sqlite::Statement::prepare(connection_, "SELECT extras_json FROM t ORDER BY rowid");
  ExtrasDecoder decoder;
  std::size_t row = 0;
  while (*select.step()) {
    auto reused = decoder.decode(select, 0);
    // Both decoders read the same live row; the select is not stepped between them.
    auto alone = decode_extras(select, 0);
    ASSERT_EQ(reused.has_value(), alone.has_value()) << "row " << row;
    if (reused) {
      // These are optionals, so the NULL row is compared here too, as two empty values.
      EXPECT_EQ(*reused, *alone) << "row " << row;
    } else {
      EXPECT_EQ(reused.error().message, alone.error().message) << "row " << row;
    }
    ++row;
  }
  // Without this count, a select that ended early would pass with rows left unchecked.
  EXPECT_EQ(row, blobs.size());
}

TEST_F(ExtrasDecodeTest, ABombStaysNearTheCapInMemory) {
  const Bytes bomb = zero_bomb(std::size_t{1} << 30);  // 1 GiB of zeros
  rusage before{};
  // Sampled after the bomb is built, so the memory used to build it is not counted. ru_maxrss is a
  // peak that never falls, which makes the difference the growth beyond the earlier peak.
  getrusage(RUSAGE_SELF, &before);
  auto decoded = decode_blob(bomb);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(decoded);
  // Linux reports ru_maxrss in KiB. The limit below is 16384 * 3 / 2 = 24576 KiB, far under the 1
  // GiB the frame would inflate to.
  const long grown_kib = after.ru_maxrss - before.ru_maxrss;
  // The output buffer stops one byte past the cap; the rest is zstd's window.
  EXPECT_LT(grown_kib, static_cast<long>(kMaxExtrasBytes / 1024 * 3 / 2)) << grown_kib << " KiB";
}

using ExtrasSinkTest = testing::StoreTest;

TEST_F(ExtrasSinkTest, SinkStoresNullOrBlobAndRefusesOversizedText) {
  const LayerId id = layer("L");
  SensorPointRecord with_empty = sensor_point(1, 1);
  with_empty.extras = "";
  write_file(id, LayerKind::Sensor, std::vector<SensorPointRecord>{sensor_point(0, 0), with_empty});
  EXPECT_EQ(rows("SELECT typeof(extras_json), length(extras_json) > 0 FROM sensor_point ORDER BY idx"),
            "null|NULL\nblob|1\n");
  {
    // This block ends the select and gives the lock back before SourceFileWrite::begin below,
    // since an open write holds the connection lock itself.
    auto locked = store_.lock_connection();
    auto select = *sqlite::Statement::prepare(
        locked->connection(), "SELECT idx, extras_json FROM sensor_point ORDER BY idx");
    ASSERT_TRUE(*select.step());
    EXPECT_EQ(decode_extras(select, 1).value(), std::nullopt);
    ASSERT_TRUE(*select.step());
    EXPECT_EQ(decode_extras(select, 1).value(), "");
  }

  SensorPointRecord huge = sensor_point(2, 2);
  huge.extras = std::string(kMaxExtrasBytes + 1, ' ');
  auto write = SourceFileWrite::begin(store_, file_of(id), LayerKind::Sensor);
  ASSERT_TRUE(write);
  auto refused = write->sink().push_row(huge);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: extras exceed 16777216 bytes");
  // Rows 0 and 1 came from the first file; the refused row used up no number.
  EXPECT_EQ(write->sink().next_idx(), 2u);
  auto encoded = encode_extras(*huge.extras);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().display(), "invalid input: extras exceed 16777216 bytes");
}

}  // namespace
}  // namespace korv
