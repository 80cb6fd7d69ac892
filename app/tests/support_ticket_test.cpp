// Tickets against an HTTPS stand-in issue collector: the form's field texts,
// the reply readers, and every failure, each leaving no archive behind.

#include "app/commands/support/support_ticket.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "app/activity.hpp"
#include "app/bus.hpp"
#include "app/state.hpp"
#include "app/tests/standin/standin.hpp"
#include "app/tests/test_commands.hpp"
#include "core/json.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

namespace fs = std::filesystem;
using standin::RecordedRequest;
using standin::ScriptedReply;

// The archive name changes from run to run, so an upload is recognised by the part before it. The
// id 0000abcd is the one that invoke puts into the settings.
constexpr std::string_view kUploadPrefix = "/rest/collectors/1.0/tempattachment/0000abcd?filename=";
constexpr std::string_view kFormTarget = "/rest/collectors/1.0/template/custom/0000abcd";

TEST(SupportTicketTexts, ReplyReaders) {
  // A member "id" wins if it is a string; with "id":3 the reader falls back to the string "y" of
  // another member. In an array only the first element counts, so [1,{"id":"z"}] gives nothing,
  // and text after the JSON makes the whole reply unusable.
  const struct {
    std::string reply;
    std::optional<std::string> id;
  } ids[] = {
      {R"({"id":"x","a":"y"})", "x"}, {R"({"a":"y","id":3})", "y"}, {R"({"n":1})", std::nullopt},
      {R"([{"id":"z"}])", "z"},       {"[]", std::nullopt},         {R"([1,{"id":"z"}])", std::nullopt},
      {R"("s")", std::nullopt},       {R"({"id":"x"} x)", std::nullopt}, {"oops", std::nullopt},
  };
  for (const auto& c : ids) EXPECT_EQ(temp_id_from_response(c.reply), c.id) << c.reply;
  // There is no fallback here: an issueKey that is not a string counts as missing.
  const struct {
    std::string reply;
    std::optional<std::string> key;
  } keys[] = {{R"({"issueKey":"K"})", "K"}, {R"({"issueKey":1})", std::nullopt}, {"[]", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : keys) EXPECT_EQ(issue_key_from_response(c.reply), c.key) << c.reply;
  // Form encoding works on UTF-8 bytes: ë is C3 AB, and a space becomes a plus sign. The next line
  // shows that ~ is escaped while * is kept.
  EXPECT_EQ(form_encode("Zoë Ann"), "Zo%C3%AB+Ann");
  EXPECT_EQ(form_encode("a~b*c-._/"), "a%7Eb*c-._%2F");
  // U+3000 is a space outside ASCII; text that is blank after trimming counts as not given.
  EXPECT_EQ(trim_optional(std::string(" \u3000 ")), std::nullopt);
  EXPECT_EQ(trim_optional(std::string(" a ")), "a");
}

// The product rows over a fresh state, with the outbound settings pointed
// at a stand-in and the temporary folder a test folder of its own.
class TicketTest : public ::testing::Test {
 protected:
  // Proxy settings are cleared so that requests reach the local server directly. The certificate
  // file must exist before invoke names it, and the folder before TMPDIR points to it.
  void SetUp() override {
    standin::clear_proxy_environment();
    ca.write_certificate(work / "ca.pem");
    fs::create_directories(temp);
    ::setenv("TMPDIR", temp.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::string invoke(const std::string& base, const std::string& args) {
    // work is the app data folder, so a test can put log files for the archive into its "logs"
    // folder.
    auto state = new_app_state(work.path());
    CommandTable table(product_command_rows());
    ManagedStates states;
    states.manage(state);
    states.manage(new_activity_log());
    states.manage(std::make_shared<OutboundSettings>(OutboundSettings{
        .issue_tracker_base_url = base, .issue_collector_id = "0000abcd", .test_ca_file = work / "ca.pem"}));
    CommandBus bus(std::make_shared<FakeShell>(), std::move(table), std::move(states), std::make_shared<Runtime>());
    // The promise is shared with the responder, so a reply that comes after the wait has run out
    // still finds it alive.
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    dispatch_request(bus, Request{"support_submit_ticket", Payload{JsonPayload{args}},
                                  Responder([answered](Reply r) { answered->set_value(std::move(r)); }), nullptr});
    if (reply.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<no reply>";
    return reply_envelope(reply.get());
  }

  // Targets other than the two known ones get 404, so a wrong address shows up as a failed ticket.
  // The replies are copied into the handler because it outlives this call.
  std::unique_ptr<standin::Server> tracker(ScriptedReply upload, ScriptedReply form) {
    return standin::Server::https(
        [upload, form](const RecordedRequest& request) {
          if (request.target.starts_with(kUploadPrefix)) return upload;
          if (request.target == kFormTarget) return form;
          return ScriptedReply{.status = 404};
        },
        ca.issue("127.0.0.1"));
  }

  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp)) names.push_back(entry.path().filename().string());
    return names;
  }

  // The form request's fields by name.
  static std::map<std::string, std::string> form_fields(const standin::Server& server) {
    // Values stay encoded as sent. "a=1&b=" gives 1 for a and an empty text for b; the last pair
    // has no & after it, which empties body and ends the loop.
    std::map<std::string, std::string> fields;
    for (const auto& request : server.requests()) {
      if (request.target != kFormTarget) continue;
      std::string_view body = request.body;
      while (!body.empty()) {
        const auto amp = body.find('&');
        const std::string_view pair = body.substr(0, amp);
        const auto eq = pair.find('=');
        fields[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
      }
    }
    return fields;
  }

  TempDir work;
  fs::path temp = work / "tmp";
  standin::TestCa ca;
};

TEST_F(TicketTest, FieldTexts) {
  const ScriptedReply upload{.body = R"({"id":"tmp-1"})"};
  const ScriptedReply form{.body = R"({"issueKey":"KOR-2"})"};
  // Expected values are in encoded form. A missing, empty or blank subject gives the default text,
  // and the request text is followed by a blank line, a line of dashes and the version.
  // filetoconvert repeats the id from the upload reply, which ties the second request to the
  // first.
  const struct {
    std::string args;
    std::string field;
    std::string value;
  } cases[] = {
      {R"({"includeDatabase":false})", "summary", "Korvel+support+request"},
      {R"({"subject":"","includeDatabase":false})", "summary", "Korvel+support+request"},
      {R"({"subject":"  ","includeDatabase":false})", "summary", "Korvel+support+request"},
      {R"({"subject":" Bug ","includeDatabase":false})", "summary", "Bug"},
      {R"({"requestText":"Hi","includeDatabase":false})", "description", "Hi%0A%0A---%0AKorvel+0.19.0+%28beta%29"},
      {R"({"contactName":"Zoë Ann","includeDatabase":false})", "fullname", "Zo%C3%AB+Ann"},
      {R"({"contactName":"a~b*c","includeDatabase":false})", "fullname", "a%7Eb*c"},
      {R"({"contactEmail":"  ","includeDatabase":false})", "email", ""},
      {R"({"includeDatabase":false})", "filetoconvert", "tmp-1"},
      {R"({"includeDatabase":false})", "customfield_12517", "KORVEL"},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the recorded requests apart.
    auto server = tracker(upload, form);
    EXPECT_EQ(invoke(server->url(""), c.args), R"({"ok":true,"value":{"issueKey":"KOR-2"}})") << c.args;
    EXPECT_EQ(form_fields(*server)[c.field], c.value) << c.args;
    // Indexing the map gives an empty text for a missing field too, so the email case alone would
    // not prove that the field was sent; the count of six does that.
    EXPECT_EQ(form_fields(*server).size(), 6u);
    EXPECT_TRUE(leftovers().empty()) << c.args;
  }
}

TEST_F(TicketTest, Failures) {
  standin::RefusedPort refused;
  const std::string any = R"({"includeDatabase":false})";
  // The number of requests tells how far the ticket got: 1 stops after the upload, 2 reaches the
  // form. For HTTP errors only the start of the message is fixed, as the address behind it varies.
  const struct {
    std::string name;
    ScriptedReply upload;
    ScriptedReply form;
    std::string expected_start;
    std::size_t requests;
  } cases[] = {
      {"upload 503", {.status = 503}, {}, "internal: jira attachment upload: HTTP status server error (503 Service Unavailable) for url (", 1},
      {"form 400", {.body = R"({"id":"t"})"}, {.status = 400}, "internal: jira submit: HTTP status client error (400 Bad Request) for url (", 2},
      {"no temp id", {.body = R"({"n":1})"}, {}, R"(internal: jira attachment upload: no temp id in response: {"n":1})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = tracker(c.upload, c.form);
    auto reply = json::parse(invoke(server->url(""), any));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["ok"], false);
    EXPECT_EQ((*reply)["error"]["kind"], "Internal");
    EXPECT_TRUE((*reply)["error"]["message"].get<std::string>().starts_with(c.expected_start))
        << (*reply)["error"]["message"];
    EXPECT_EQ(server->requests().size(), c.requests);
    EXPECT_TRUE(leftovers().empty());
  }

  auto refused_reply = json::parse(invoke("https://127.0.0.1:" + std::to_string(refused.port()), any));
  ASSERT_TRUE(refused_reply);
  const std::string refused_text = (*refused_reply)["error"]["message"].get<std::string>();
  EXPECT_TRUE(refused_text.starts_with("internal: jira attachment upload: error sending request for url (https://127.0.0.1:" +
                                       std::to_string(refused.port()) + std::string(kUploadPrefix) + "korvel-support-"))
      << refused_text;
  // The size varies, so the expected end takes it from the text itself; what is tested is that the
  // last = belongs to .zip&size=.
  EXPECT_TRUE(refused_text.ends_with(".zip&size=" + refused_text.substr(refused_text.rfind('=') + 1))) << refused_text;
  EXPECT_TRUE(leftovers().empty());

  // The builder's own error, before any request.
  fs::create_directories(work / "logs");
  // The log's name collides with an entry already in the archive, so building it fails. Nothing
  // may have been sent by then, and no unfinished archive may remain.
  write_file(work / "logs" / "manifest.json", "a log file of that name");
  auto server = tracker({.body = R"({"id":"t"})"}, {});
  EXPECT_EQ(invoke(server->url(""), any),
            R"({"ok":false,"error":{"kind":"Internal","message":"internal: zip log manifest.json: File already exists"}})");
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace korv::testing
