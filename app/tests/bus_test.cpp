/*
 * Sends commands through the command bus and compares each reply envelope with its expected text
 * character by character, so spacing, key order and number spelling all count. A reply is either
 * {"ok":true,"value":...} or {"ok":false,"error":...}. Most tests go through the fixture's invoke,
 * which returns the reply; the ones about ordering call dispatch_request and collect the replies
 * from the shell afterwards. The shell also records events, which shows that a refused command did
 * not get as far as emitting one.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/tests/bus_fixture.hpp"

namespace korv::testing {
namespace {

using BusTest = BusFixture;

struct Case {
  const char* command;
  const char* args;
  const char* envelope;
};

// The command and its arguments are printed with a mismatch, since the comparison line is the same
// for every row.
void expect_cases(BusFixture& fixture, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(fixture.invoke(c.command, c.args), c.envelope) << c.command << " " << c.args;
  }
}

// Names match exactly: a capital letter or a trailing space makes another name. The name is echoed
// unchanged, so "progress_cancel " leaves two spaces before "not found", and the empty name leaves
// two after "Command".
TEST_F(BusTest, UnknownNamesAnswerNotFoundAndRunNothing) {
  expect_cases(*this, {
      {"progress_Cancel", R"({"jobId":"x"})", R"({"ok":false,"error":"Command progress_Cancel not found"})"},
      {"progress_cancel ", R"({"jobId":"x"})", R"({"ok":false,"error":"Command progress_cancel  not found"})"},
      {"layer_lists", "{}", R"({"ok":false,"error":"Command layer_lists not found"})"},
      {"", "{}", R"({"ok":false,"error":"Command  not found"})"},
  });
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(BusTest, ProgressCancelReadsJobId) {
  // The prefix ends inside an open JSON string, so each expectation below has to add the closing
  // quote and brace after its detail.
  const std::string prefix = R"({"ok":false,"error":"invalid args `jobId` for command `progress_cancel`: )";
  // An id that no job registered still answers ok with null, and keys the command does not read
  // are ignored.
  expect_cases(*this, {
      {"progress_cancel", R"({"jobId":"nope"})", R"({"ok":true,"value":null})"},
      {"progress_cancel", R"({"jobId":"nope","extra":[1,{"x":null}]})", R"({"ok":true,"value":null})"},
  });
  EXPECT_EQ(invoke("progress_cancel", "{}"),
            prefix + R"(command progress_cancel missing required key jobId"})");
  EXPECT_EQ(invoke("progress_cancel", R"({"jobId":5})"),
            prefix + R"(invalid type: integer `5`, expected a string"})");
  // A bytes payload has no keys to look up, so it gets a message of its own and not the one for a
  // missing key.
  EXPECT_EQ(invoke("progress_cancel", Payload{BytesPayload{{1, 2, 3}}}),
            prefix + "command progress_cancel expected a value for key jobId but the IPC call used a "
                     R"(bytes payload"})");
}

TEST_F(BusTest, ProgressCancelSetsTheRegisteredFlag) {
  // The job has to be registered before the cancel, because an unknown id gets the same ok reply.
  // Only the flag returned here tells whether the cancel reached the job.
  CancelFlag flag = state->jobs->register_job("job-77");
  EXPECT_EQ(invoke("progress_cancel", R"({"jobId":"job-77"})"), R"({"ok":true,"value":null})");
  EXPECT_TRUE(flag->load());
}

// One row per argument type; the detail is the decoder's own text.
TEST_F(BusTest, ArgumentReadersFollowTheirTypes) {
  // The detail is pasted into the JSON text as it is, so a quote in it must already be escaped;
  // that is why rows write \"5\" inside raw strings. For 256 the result reads: invalid args
  // `value` for command `test_uint8`: invalid value: integer `256`, expected u8.
  auto failed = [](const char* key, const char* command, const char* detail) {
    return std::string(R"({"ok":false,"error":"invalid args `)") + key + "` for command `" + command +
           "`: " + detail + "\"}";
  };
  // The envelope is an owning string here, unlike in Case, because failed() returns a temporary
  // that a plain pointer would outlive.
  struct Row {
    const char* command;
    const char* args;
    std::string envelope;
  };
  // An integer outside the range is an "invalid value", while another JSON type is an "invalid
  // type"; 5.0 counts as floating point even though it is whole. In the other direction 3 is
  // accepted as a number and comes back as 3.0. A record may be an object, whose unknown keys are
  // dropped, or an array in field order. With several arguments missing, the first declared one is
  // reported, whatever else was sent.
  const std::vector<Row> rows = {
      {"test_int64", R"({"value":-9223372036854775808})", R"({"ok":true,"value":-9223372036854775808})"},
      {"test_int64", R"({"value":5.0})", failed("value", "test_int64", "invalid type: floating point `5.0`, expected i64")},
      {"test_int64", R"({"value":"5"})", failed("value", "test_int64", R"(invalid type: string \"5\", expected i64)")},
      {"test_uint8", R"({"value":255})", R"({"ok":true,"value":255})"},
      {"test_uint8", R"({"value":256})", failed("value", "test_uint8", "invalid value: integer `256`, expected u8")},
      {"test_uint32", R"({"value":-1})", failed("value", "test_uint32", "invalid value: integer `-1`, expected u32")},
      {"test_kind", R"({"value":"leaks"})", R"({"ok":true,"value":"leaks"})"},
      {"test_kind", R"({"value":"Sensor"})",
       failed("value", "test_kind",
              "unknown variant `Sensor`, expected one of `sensor`, `wind`, `boundaries`, `plumes`, `leaks`")},
      {"test_numbers", R"({"values":[]})", R"({"ok":true,"value":[]})"},
      {"test_numbers", R"({"values":[1,2.5]})", R"({"ok":true,"value":[1.0,2.5]})"},
      {"test_numbers", R"({"values":["a"]})", failed("values", "test_numbers", R"(invalid type: string \"a\", expected f64)")},
      {"test_number", R"({"value":3})", R"({"ok":true,"value":3.0})"},
      {"test_optional", "{}", R"({"ok":true,"value":null})"},
      {"test_optional", R"({"value":null})", R"({"ok":true,"value":null})"},
      {"test_optional", R"({"value":"x"})", R"({"ok":true,"value":"x"})"},
      {"test_optional", R"({"value":1})", failed("value", "test_optional", "invalid type: integer `1`, expected a string")},
      {"test_text", R"({"value":null})", failed("value", "test_text", "invalid type: null, expected a string")},
      {"test_record", R"({"value":{"b":"y","a":1,"z":0}})", R"({"ok":true,"value":{"a":1,"b":"y"}})"},
      {"test_record", R"({"value":[2,"w"]})", R"({"ok":true,"value":{"a":2,"b":"w"}})"},
      {"test_record", R"({"value":{"a":1}})", failed("value", "test_record", "missing field `b`")},
      {"test_record", R"({"value":{"a":1,"b":"x","b":"y"}})", failed("value", "test_record", "duplicate field `b`")},
      {"test_text", R"({"value":"a","value":"b"})", failed("value", "test_text", "duplicate field `value`")},
      {"test_two", "{}", failed("first", "test_two", "command test_two missing required key first")},
      {"test_two", R"({"first":1})", failed("second", "test_two", "command test_two missing required key second")},
      {"test_two", R"({"second":2})", failed("first", "test_two", "command test_two missing required key first")},
  };
  for (const Row& row : rows) EXPECT_EQ(invoke(row.command, row.args), row.envelope) << row.args;
}

// Numbers that JSON cannot express become null, an empty optional field is written as null instead
// of being left out, and bytes come back as an array of numbers.
TEST_F(BusTest, ResultsAreCompactAndInDeclarationOrder) {
  expect_cases(*this, {
      {"test_unit", "{}", R"({"ok":true,"value":null})"},
      {"test_nonfinite", "{}", R"({"ok":true,"value":[null,null,null,0.5]})"},
      {"test_record_result", "{}", R"({"ok":true,"value":{"name":"a \"b\"","count":3,"note":null,"ratio":0.25}})"},
      {"test_bytes_result", "{}", R"({"ok":true,"value":[0,7,255]})"},
  });
}

// The second row shows that a command whose state is registered still runs beside one whose state
// is not.
TEST_F(BusTest, MissingStateNamesParameterAndCommand) {
  expect_cases(*this, {
      {"test_needs_missing", "{}",
       R"({"ok":false,"error":"no state `activity` is registered for command `test_needs_missing`"})"},
      {"test_needs_state", "{}", R"({"ok":true,"value":null})"},
  });
}

// The bus is built by hand with empty states. The arguments are valid, so the missing state is the
// only thing left to report; the first `state` in the message is the parameter's name.
TEST(BusWithoutStates, EveryStateParameterIsReportedMissing) {
  auto shell = std::make_shared<FakeShell>();
  CommandTable table(product_command_rows());
  CommandBus bus(shell, std::move(table), ManagedStates{}, std::make_shared<Runtime>());
  dispatch_request(bus, shell->request("progress_cancel", R"({"jobId":"x"})"));
  EXPECT_EQ(shell->wait_reply("progress_cancel"),
            R"({"ok":false,"error":"no state `state` is registered for command `progress_cancel`"})");
}

// The exception text ends up in an error object with kind and message, where argument errors are
// plain strings. The second command must still be answered, which fails if the exception ended the
// worker.
TEST_F(BusTest, ThrowingBodyIsAnsweredOnceAndTheThreadGoesOn) {
  EXPECT_EQ(invoke("test_throw", "{}"),
            R"({"ok":false,"error":{"kind":"Internal","message":"internal: command test_throw failed: kaboom"}})");
  EXPECT_EQ(invoke("test_unit", "{}"), R"({"ok":true,"value":null})");
}

TEST_F(BusTest, SynchronousCommandsAnswerInArrivalOrder) {
  constexpr int kRequests = 50;
  for (int index = 0; index < kRequests; ++index) {
    dispatch_request(*bus, shell->request("test_int64", "{\"value\":" + std::to_string(index) + "}"));
  }
  // The entries are indexed below, so the test has to stop here if fewer than 50 replies arrive.
  ASSERT_TRUE(shell->wait_for_replies(kRequests));
  auto entries = shell->entries();
  for (int index = 0; index < kRequests; ++index) {
    // Each request carries its own index and gets it back, so position 7 must hold the value 7;
    // any reordering shows as a mismatch.
    EXPECT_EQ(entries[index].json, "{\"ok\":true,\"value\":" + std::to_string(index) + "}");
  }
}

// The label is refused while the arguments are read, so the body, which would emit events, must
// not have started.
TEST_F(BusTest, AsyncCommandWithBadArgumentEmitsNoEvent) {
  EXPECT_EQ(invoke("test_job", R"({"label":7})"),
            R"({"ok":false,"error":"invalid args `label` for command `test_job`: invalid type: integer `7`, expected a string"})");
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(BusTest, CancelIsAnsweredWhileAQueuedCommandWaitsForTheProjectLock) {
  // Holding the project lock in the test makes test_lock_project block, and test_unit queues up
  // behind it.
  auto held = lock_active_project(*state);
  ASSERT_TRUE(held);
  dispatch_request(*bus, shell->request("test_lock_project", "{}"));
  dispatch_request(*bus, shell->request("test_unit", "{}"));
  // This returns only if the cancel is answered outside the queue of the two commands above;
  // otherwise it would wait for a lock that this same thread holds.
  EXPECT_EQ(invoke("progress_cancel", R"({"jobId":"job-1"})"), R"({"ok":true,"value":null})");
  EXPECT_EQ(shell->reply_count(), 0u);  // both queued commands still wait
  { auto released = std::move(*held); }
  // The lock was moved into a local of the inner block, so it is freed at that block's end and not
  // at the end of the test. Both replies must then arrive in the order they were sent.
  ASSERT_TRUE(shell->wait_for_replies(2));
  auto entries = shell->entries();
  EXPECT_EQ(entries[0].name, "test_lock_project");
  EXPECT_EQ(entries[1].name, "test_unit");
}

}  // namespace
}  // namespace korv::testing
