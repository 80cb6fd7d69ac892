// The real GtkShell on a virtual display, with a small asset table of its
// own. Every case drives the main context itself after start().

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/acl.hpp"
#include "app/assets.hpp"
#include "app/bus_args.hpp"
#include "app/commands/project/settings_files.hpp"
#include "app/commands/layers/layer_info.hpp"
#include "app/commands/layers/tiles.hpp"
#include "app/commands/project/user_settings.hpp"
#include "app/state.hpp"
#include "app/tests/png_testing.hpp"
#include "app/tests/standin/standin.hpp"
#include "app/tests/test_commands.hpp"
#include "core/json.hpp"
#include "storage/ingest_sink.hpp"
#include "storage/tests/integrity_check.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/tests/window/window_testing.hpp"
#include "testsupport/process_memory.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {
namespace {

using platform::GtkShell;
using ::testing::HasSubstr;

// NavigationStaysOnTheAssetOrigin clicks the link with id "blank" and expects its href, unchanged,
// in the stub desktop's list, so the id, the href and that case must change together.
constexpr std::string_view kIndexPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Korvel</title></head>
<body style="background:#1e1e1e;color:#f5f5f5;font:24px sans-serif">
<div id="root"><h1>Korvel test page</h1>
<a id="blank" href="https://example.org/blank" target="_blank">elsewhere</a></div>
</body></html>)";

const OwnedAssets& test_assets() {
  // A function-local static is built on the first call and lives until the process exits, so the
  // table handed to each asset server keeps its backing strings, even when a case starts a second
  // shell.
  static const OwnedAssets assets({{"/index.html", std::string(kIndexPage)},
                                   {"/assets/app.js", "window.appLoaded = true;"}});
  return assets;
}

AssetServer serve_test_asset() { return asset_server(test_assets().table()); }

// Emits an event and only then answers, to show the page sees them in order.
Reply emit_then_reply(CommandCall& call) {
  // The event has to be emitted before the return, since the reply goes out only once this
  // function has returned. AnEventSentBeforeAReplyArrivesFirst depends on that order.
  call.app()->emit_event("test://before", R"({"marker":1})");
  return null_reply();
}

// Takes the place of the real desktop in the fixture: it records what it was asked to open or
// which code to exit with, and leaves the test process running. Cases that need a real exit or
// restart run in a child process without it.
class StubDesktop final : public DesktopServices {
 public:
  void show_dialog(DialogRequest, std::function<void(DialogResult)> done) override {
    // Answers inside the call, before show_dialog returns, as if the user had picked this one
    // path.
    done(std::vector<std::string>{"/chosen/file.csv"});
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    // The lock lets open_url be called from a thread other than the one that polls opened_urls().
    std::lock_guard lock(mutex);
    opened.emplace_back(url);
    return {};
  }
  std::expected<void, std::string> reveal_item(std::string_view) override { return {}; }
  // The code is only stored, so a page that asks for an exit cannot end the whole test run.
  void exit_process(int code) override { exit_code = code; }
  void restart_process() override {}

  std::vector<std::string> opened_urls() {
    // The list is copied under the lock, so the caller can compare it without holding the mutex
    // while more addresses are added.
    std::lock_guard lock(mutex);
    return opened;
  }
  // -1 stands for no exit asked for yet.
  std::atomic<int> exit_code = -1;

 private:
  std::mutex mutex;
  std::vector<std::string> opened;
};

// Gives each case a started shell with its entry page loaded. Cases talk to the page through
// page(), reach the bus and the listener table through `wiring`, and must spin the main context
// themselves for anything to be delivered.
class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_shell(true); }

  // Can be called again within a case once the bus and shell are gone, provided finished_loads is
  // set back to 0 first.
  void start_shell(bool with_stub_desktop) {
    auto context = build_app_context(serve_test_asset());
    ASSERT_TRUE(context.has_value());
    // With fatal_dialog on, a failed start would open a modal dialog and hold up the run. With it
    // off, the failure comes back to the assertion on start().
    shell = GtkShell::create(*context, GtkShell::Options{.fatal_dialog = false});
    if (with_stub_desktop) shell->set_desktop(desktop);
    // start() fills in what the cases use later: the web view, and the bus held in `wiring`. The
    // extra row adds test_emit_then_reply to the program's own commands for this fixture.
    ASSERT_TRUE(shell->start(make_app_hooks(
        shell, *context, wiring,
        {.extra_rows = {{"test_emit_then_reply", CommandMode::Queued, &emit_then_reply}}})));
    // Counts each finished load, reloads included, so a case can note the count, cause a reload
    // and wait for a higher one. A plain int is enough, because the signal is raised while this
    // same thread spins the main context. The fixture owns the counter and outlives the shell that
    // points at it.
    g_signal_connect(shell->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loads) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(loads);
                     }),
                     &finished_loads);
    // A new web process takes long to start on a busy machine.
    ASSERT_TRUE(spin_until([&] { return finished_loads > 0; }, std::chrono::seconds(60)))
        << "the entry page never loaded within 60 s";
  }

  void TearDown() override {
    // The bus goes first: letting go of it waits for its pool, so commands still running finish
    // while the shell exists. The short spin afterwards runs what both left queued on the main
    // context, so it does not leak into the next case. Cases that dropped the bus themselves
    // arrive here with null.
    if (wiring->bus) wiring->bus.reset();
    shell.reset();
    spin_for(std::chrono::milliseconds(20));
  }

  // The body runs as an async function, so it may await and must return its value. The result has
  // the shape built by ok() or failed(), or is the bare string "<timeout>" when the wait ran out.
  json::Value page(std::string_view body) { return run_in_page(shell->web_view(), body); }

  std::string view_uri() const {
    const gchar* uri = webkit_web_view_get_uri(shell->web_view());
    // A view that has loaded nothing gives a null address; it becomes an empty string so a
    // comparison fails instead of crashing.
    return uri != nullptr ? uri : "";
  }

  // Shared with the shell, and kept here so a case can read what was opened.
  std::shared_ptr<StubDesktop> desktop = std::make_shared<StubDesktop>();
  // Survives the shell: a second start_shell() fills the same object with a new bus.
  std::shared_ptr<AppWiring> wiring = std::make_shared<AppWiring>();
  std::shared_ptr<GtkShell> shell;
  int finished_loads = 0;
};

// The two shapes page() gives back, so a whole answer can be compared at once: ok(42) is
// {"ok":true,"v":42}, and failed("x") is {"ok":false,"e":"x"}.
json::Value ok(const json::Value& value) { return json::Value{{"ok", true}, {"v", value}}; }
json::Value failed(const json::Value& error) { return json::Value{{"ok", false}, {"e", error}}; }

TEST_F(WindowFixture, BridgeAnswersCommandsAndRefusesStrangers) {
  // No job named "x" was ever started, and cancelling it still answers null rather than an error.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("progress_cancel", {jobId: "x"});)"), ok(nullptr));
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("nope", {});)"), failed("Command nope not found"));
  // Errors can be objects as well as strings: this one reaches the page with its kind and message
  // as separate fields.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("ui_dialog_memory_get", {});)"),
            failed(json::Value{{"kind", "NoActiveProject"}, {"message", "no project is currently open"}}));
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("progress_cancel", {});)"),
            failed("invalid args `jobId` for command `progress_cancel`: command progress_cancel missing required key jobId"));
  // Typed arrays travel as bytes, which no argument reads.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("progress_cancel", new Uint8Array([1, 2]));)"),
            failed("invalid args `jobId` for command `progress_cancel`: command progress_cancel expected a value for key "
                   "jobId but the IPC call used a bytes payload"));

  // A scripted inline frame sends to the command address directly, without the token.
  const json::Value framed = page(R"(
    const frame = document.createElement("iframe");
    frame.srcdoc = `<script>
      parent.frameOutcome = (async () => {
        try {
          const response = await fetch("korv://invoke/", {method: "POST", body: JSON.stringify({cmd: "progress_cancel", args: {jobId: "x"}})});
          return (response.ok ? "answered: " : "") + await response.text();
        } catch (e) { return e.message; }
      })();
    </script>`;
    document.body.appendChild(frame);
    while (!window.frameOutcome) await new Promise(r => setTimeout(r, 10));
    return await window.frameOutcome;)");
  // The frame's script catches its own failure and returns the text, so the outer script succeeds
  // even when the command was refused. The verdict is in the text compared below.
  ASSERT_TRUE(framed["ok"].get<bool>()) << json::to_text(framed);
  const std::string outcome = framed["v"].get<std::string>();
  // The text has no "answered: " in front, which shows the response status was an error and not
  // just that the wording matched.
  EXPECT_EQ(outcome, "command refused: not sent by the application page");
  // The top frame still talks after the frame was refused.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("plugin:app|version", {});)"), ok("0.19.0"));
}

TEST_F(WindowFixture, ForgedTokenIsRefused) {
  // The request comes from the application page itself, so the guessed token is the one thing
  // wrong with it. As in the frame case, the script resolves with the refusal text, hence ok()
  // around a refusal.
  EXPECT_EQ(page(R"(
    const response = await fetch("korv://invoke/", {method: "POST", body: JSON.stringify({token: "guess", cmd: "progress_cancel", args: {jobId: "x"}})});
    return (response.ok ? "answered: " : "") + await response.text();)"),
            ok("command refused: not sent by the application page"));
}

TEST_F(WindowFixture, EventsFromManyThreadsArriveInThreadOrder) {
  ASSERT_EQ(page(R"(
    window.got = [];
    const handler = window.__KORV__.registerCallback(e => window.got.push(e.payload));
    await window.__KORV__.invoke("plugin:event|listen", {event: "test://burst", target: {kind: "Any"}, handler});
    return null;)"),
            ok(nullptr));
  // 4 threads with 250 events each make the 1,000 the page has to hear.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::vector<std::thread> senders;
  for (int thread = 0; thread < kThreads; ++thread) {
    // `thread` is captured by value, because the loop changes it while earlier senders are still
    // running.
    senders.emplace_back([this, thread] {
      for (int seq = 0; seq < kPerThread; ++seq) {
        shell->emit_event("test://burst", fmt::format(R"({{"thread":{},"seq":{}}})", thread, seq));
        // An event nobody listens to is mixed in after each counted one; it must neither reach the
        // handler nor upset the order of the others.
        shell->emit_event("test://unheard", "{}");
      }
    });
  }
  // The main context does not run during these joins, so emit_event must queue and return. If it
  // waited for the main thread, this would never finish.
  for (auto& sender : senders) sender.join();
  json::Value seen;
  ASSERT_TRUE(spin_until([&] {
    // Kept outside the lambda so the failure message can show the last count the page reported.
    seen = page("return window.got.length;");
    return seen == ok(kThreads * kPerThread);
  })) << json::to_text(seen);
  const json::Value got = page("return window.got;")["v"];
  // Order is promised within a thread, not between threads, so each thread has its own expected
  // number. A thread not seen yet starts at 0, which also checks that its first event was not
  // lost.
  std::map<int, int> next_seq;
  for (const json::Value& event : got) {
    const int thread = event["thread"].get<int>();
    EXPECT_EQ(event["seq"].get<int>(), next_seq[thread]) << "thread " << thread;
    // Resuming from the number just seen makes one gap one failure: for 0, 1, 3, 4 the check fails
    // at 3, then expects 4 and goes on.
    next_seq[thread] = event["seq"].get<int>() + 1;
  }
  // The loop alone would pass if a thread had never been heard; this shows that all four were.
  EXPECT_EQ(next_seq.size(), static_cast<std::size_t>(kThreads));
}

// Events emitted with nothing posted between them reach the page in one
// call: the page counts the tasks they arrive in.
TEST_F(WindowFixture, ABurstOfEventsReachesThePageInOneCall) {
  // The handler counts a call when inCall is false, then sets it. The microtask that clears it
  // runs once the current script has ended, so events handled within one script run count as one
  // call, and a second run would make it two.
  ASSERT_EQ(page(R"(
    window.burst = { got: [], calls: 0, inCall: false };
    const handler = window.__KORV__.registerCallback(e => {
      window.burst.got.push(e.payload.seq);
      if (window.burst.inCall) return;
      window.burst.inCall = true;
      window.burst.calls += 1;
      queueMicrotask(() => { window.burst.inCall = false; });
    });
    await window.__KORV__.invoke("plugin:event|listen", {event: "test://burst", target: {kind: "Any"}, handler});
    return null;)"),
            ok(nullptr));
  constexpr int kEvents = 2000;
  json::Value sequence = json::Value::array();
  for (int seq = 0; seq < kEvents; ++seq) {
    // This thread emits without going back to the main context, so nothing can be delivered
    // between two events and the whole burst is waiting when the spin starts.
    shell->emit_event("test://burst", fmt::format(R"({{"seq":{}}})", seq));
    sequence.push_back(seq);
  }
  ASSERT_TRUE(spin_until([&] { return page("return window.burst.got.length;") == ok(kEvents); }));
  // One comparison covers the number of events, their order, the single call, and that the
  // microtask has run.
  EXPECT_EQ(page("return window.burst;"),
            ok(json::Value{{"got", sequence}, {"calls", 1}, {"inCall", false}}));
}

// What an event batch carries into the page is given back once the page
// has it: 20,000 events of 20 KB (400 MB in all) leave the process's
// anonymous memory where it was.
TEST_F(WindowFixture, DeliveredEventsAreNotKept) {
  ASSERT_EQ(page(R"(
    window.heard = 0;
    const handler = window.__KORV__.registerCallback(() => { window.heard += 1; });
    await window.__KORV__.invoke("plugin:event|listen", {event: "test://large", target: {kind: "Any"}, handler});
    return null;)"),
            ok(nullptr));
  // These are the measured events; 1,000 more are sent beforehand as a warm-up, so the page has
  // counted 21,000 by the end.
  constexpr int kEvents = 20'000;
  constexpr int kPerBatch = 100;
  // 102,400 KiB, about a quarter of the 400 MB sent, so ordinary movement in memory passes while
  // keeping the payloads would not.
  constexpr std::uint64_t kKeptKib = 100 * 1024;
  const std::string filler(20'000, 'x');
  // Runs on across both calls of emit_batches, because the page's own count is never set back:
  // 1,000 after the warm-up, 21,000 at the end.
  int sent = 0;
  // Gives false as soon as a batch is not heard within 30 seconds. `events` should be a multiple
  // of kPerBatch, since a partial batch is sent in full: 150 would send 200.
  const auto emit_batches = [&](int events) {
    for (int first = 0; first < events; first += kPerBatch) {
      for (int seq = first; seq < first + kPerBatch; ++seq) {
        shell->emit_event("test://large", fmt::format(R"({{"seq":{},"filler":"{}"}})", seq, filler));
      }
      sent += kPerBatch;
      // One batch at a time, each its own call into the page.
      if (!spin_until([&] { return page("return window.heard;") == ok(sent); }, std::chrono::seconds(30))) return false;
    }
    return true;
  };
  // The first batches start what every later one reuses.
  ASSERT_TRUE(emit_batches(10 * kPerBatch));
  // Lets the warm-up's leftovers settle, so they are not counted in the starting figure.
  spin_for(std::chrono::seconds(2));
  const std::uint64_t before = process_memory().anon_kib;
  ASSERT_TRUE(emit_batches(kEvents)) << "the page did not hear every event";
  // Freed memory does not go back to the system at once, so the second reading waits much longer
  // than the first.
  spin_for(std::chrono::seconds(15));
  const std::uint64_t after = process_memory().anon_kib;
  std::printf("RssAnon %llu MiB before the events, %llu MiB 15 s after the last\n",
              static_cast<unsigned long long>(before / 1024), static_cast<unsigned long long>(after / 1024));
  // The figures are printed in any case, but the limit is checked only in builds where resident
  // sizes can be relied on.
  if (kResidentSizesHold) EXPECT_LE(after, before + kKeptKib);
}

TEST_F(WindowFixture, AnEventSentBeforeAReplyArrivesFirst) {
  // `seen` is read right after the await resumes, with no further wait in between, so a reply that
  // overtook the event would give false. This listener also leaves out the target the other cases
  // pass.
  EXPECT_EQ(page(R"(
    let seen = false;
    const handler = window.__KORV__.registerCallback(() => { seen = true; });
    await window.__KORV__.invoke("plugin:event|listen", {event: "test://before", handler});
    const result = await window.__KORV__.invoke("test_emit_then_reply", {});
    return {result, seenAtResolve: seen};)"),
            ok(json::Value{{"result", nullptr}, {"seenAtResolve", true}}));
}

TEST_F(WindowFixture, KorvSchemeAnswersFromTheResponderOffMain) {
  // Taken here because this thread is the one that drives the main context; the responder compares
  // its own thread with it.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<bool> ran_on_main = false;
  std::atomic<int> requests = 0;
  // The responder refers to this case's locals, so it is taken away again at the end of the case,
  // before they go out of scope.
  shell->set_korv_responder([&](std::string_view uri) -> std::expected<SchemeAnswer, std::string> {
    ++requests;
    if (std::this_thread::get_id() == main_thread) ran_on_main = true;
    // Status is left at its default, which the page sees as 200. The page's origin differs from
    // the korv: address, so fetch needs the allow-origin header, and the script can read X-Order
    // only because it is exposed. The name is set twice to show both values survive: the page
    // reads "first, second".
    SchemeAnswer answer{.headers = {{"Access-Control-Allow-Origin", "*"},
                                    {"Access-Control-Expose-Headers", "X-Order"},
                                    {"X-Order", "first"},
                                    {"X-Order", "second"}}};
    // Longer than the 50 ms after which the page aborts, so the answer is ready only when nobody
    // wants it any more.
    if (uri.ends_with("/slow.mvt")) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (uri == "korv://tile/1/value/14/0/0.mvt") {
      answer.content_type = "application/vnd.mapbox-vector-tile";
      // The length is given because the third byte is zero, where a plain C string would end after
      // two. The page must get back all four: 26, 2, 0, 255.
      answer.body = std::string("\x1a\x02\x00\xff", 4);
    } else if (uri.ends_with("/missing.mvt")) {
      answer.status = 404;
      answer.reason = "Not Found";
      answer.body = "no such tile";
    } else if (uri.ends_with("/broken.mvt")) {
      // No reason phrase is set here, unlike for 404; the status and the body must still arrive.
      answer.status = 500;
      answer.body = "tile failed";
    }
    return answer;
  });
  EXPECT_EQ(page(R"(
    const r = await fetch("korv://tile/1/value/14/0/0.mvt");
    return {status: r.status, type: r.headers.get("content-type"), order: r.headers.get("x-order"),
            bytes: Array.from(new Uint8Array(await r.arrayBuffer()))};)"),
            ok(json::Value{{"status", 200},
                           {"type", "application/vnd.mapbox-vector-tile"},
                           {"order", "first, second"},
                           {"bytes", json::Value::array({26, 2, 0, 255})}}));
  // fetch resolves for error statuses too, so both the status and the text written by the
  // responder can be read.
  EXPECT_EQ(page(R"(
    const a = await fetch("korv://tile/1/value/14/0/missing.mvt");
    const b = await fetch("korv://tile/1/value/14/0/broken.mvt");
    return [a.status, await a.text(), b.status, await b.text()];)"),
            ok(json::Value::array({404, "no such tile", 500, "tile failed"})));
  // The abort comes at 50 ms and the responder answers at about 400 ms. The page waits 600 ms
  // after the abort, so the late answer has met a cancelled request before the next fetch shows
  // that the scheme still works.
  EXPECT_EQ(page(R"(
    const control = new AbortController();
    const pending = fetch("korv://tile/1/value/14/0/slow.mvt", {signal: control.signal});
    setTimeout(() => control.abort(), 50);
    let outcome;
    try { await pending; outcome = "finished"; } catch (e) { outcome = e.name; }
    await new Promise(r => setTimeout(r, 600));
    const after = await fetch("korv://tile/1/value/14/0/0.mvt");
    return [outcome, after.status];)"),
            ok(json::Value::array({"AbortError", 200})));
  EXPECT_FALSE(ran_on_main);
  // Five fetches were made. The bound is four because the aborted one need not have reached the
  // responder.
  EXPECT_GE(requests.load(), 4);

  shell->set_korv_responder({});
  // With the responder taken away, fetch must reject rather than hang or give an error status;
  // "resolved" would come back as a success.
  const json::Value without = page(R"(await fetch("korv://tile/1/value/14/0/0.mvt"); return "resolved";)");
  EXPECT_FALSE(without["ok"].get<bool>()) << json::to_text(without);
}

// A tile still being made when its window goes is answered into nothing:
// the answer reaches the main thread after the shell has gone, and a new
// window then serves the page as before.
TEST_F(WindowFixture, ATileAnsweredAfterItsWindowHasGoneTouchesNothing) {
  // Holds the responder in the middle of its answer until the test has let the window go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered = false;
  std::atomic<bool> answered = false;
  // The responder keeps its own copy of the future but only refers to the two flags, so the case
  // must not end before `answered` is set.
  shell->set_korv_responder([&entered, &answered, released](std::string_view) -> std::expected<SchemeAnswer, std::string> {
    entered = true;
    released.wait();
    answered = true;
    return SchemeAnswer{.content_type = "application/vnd.mapbox-vector-tile", .body = "late"};
  });
  // The promise is stored and not awaited, so page() returns while the tile is still held.
  ASSERT_EQ(page(R"(window.held = fetch("korv://tile/1/value/14/0/0.mvt"); return true;)"), ok(true));
  ASSERT_TRUE(spin_until([&] { return entered.load(); })) << "the tile request never reached the responder";
  // The responder is still blocked at this point, so neither reset may wait for it: release comes
  // three lines further down, on this same thread.
  wiring->bus.reset();
  shell.reset();
  spin_for(std::chrono::milliseconds(20));
  release.set_value();
  ASSERT_TRUE(spin_until([&] { return answered.load(); })) << "the responder never returned";
  // The answer's task runs on this thread's next iterations.
  spin_for(std::chrono::milliseconds(300));

  // Without this the count left by the first window would satisfy start_shell's wait before the
  // new page had loaded.
  finished_loads = 0;
  start_shell(true);
  EXPECT_EQ(page("return 6 * 7;"), ok(42));
}

// A project of three points, made the open project of `state`; none when a
// step failed.
std::optional<LayerId> open_three_point_project(AppState& state, const TempDir& dir) {
  auto store = ProjectStore::open(dir.path());
  if (!store) return std::nullopt;
  auto layer = store->create_layer("survey", LayerKind::Sensor);
  if (!layer) return std::nullopt;
  {
    // `write` works on the store, so its block ends before the store is moved into the active
    // project below.
    auto write = SourceFileWrite::begin(*store, NewSourceFile{"a.csv", "a.csv", *layer, {}, {}}, LayerKind::Sensor);
    if (!write) return std::nullopt;
    for (int i = 0; i < 3; ++i) {
      SensorPointRecord point;
      // The points run from 47.000, 8.200 to 47.002, 8.202. At zoom 14 that is x 8565.19 to
      // 8565.28 and y 5762.68 down to 5762.55, so all three lie in tile 14/8565/5762, which the
      // tile cases ask for. Moving the points means working out those numbers again.
      point.lat = 47.0 + i * 1e-3;
      point.lon = 8.2 + i * 1e-3;
      point.value = 1.0 + i;
      if (!write->sink().push_row(point)) return std::nullopt;
    }
    // The commit consumes the writer, hence the move; a row pushed earlier is not part of the
    // project until this succeeds.
    if (!std::move(*write).commit()) return std::nullopt;
  }
  // The store now belongs to `state`, and the local one must not be used after this.
  if (!set_active_project(state, ActiveProject{dir.path(), std::move(*store)})) return std::nullopt;
  return *layer;
}

// A tile still rendering when its window goes: the test lets go of the bus
// and the shell on the main thread while the render holds them, and the
// shell must still end there, not on the thread that finishes the render.
TEST_F(WindowFixture, ATileRenderingWhenItsWindowGoesEndsTheShellOnTheMainThread) {
  // A strong reference to the application state. It is dropped again before the bus, so that the
  // test itself is not what keeps the state alive.
  auto state = wiring->bus->states().find<AppState>();
  ASSERT_TRUE(state);
  TempDir project_dir;
  const std::optional<LayerId> layer = open_three_point_project(*state, project_dir);
  ASSERT_TRUE(layer);
  ASSERT_TRUE(load_layer_info(*state, *layer));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered = false;
  // The hook runs inside the render, on the render's thread, and holds it there. It refers to
  // `entered`, so it is removed before this case returns.
  testing_hooks::set_render_pause([&entered, released](LayerId) {
    entered = true;
    released.wait();
  });
  const std::string fetch = "window.held = fetch(\"korv://tile/" + std::to_string(layer->value) +
                            "/value/14/8565/5762.mvt\"); return true;";
  ASSERT_EQ(page(fetch), ok(true));
  ASSERT_TRUE(spin_until([&] { return entered.load(); })) << "the tile request never reached the render";
  const std::thread::id main_thread = std::this_thread::get_id();
  // `on` is a plain value written before `done` is set and read after `done` was seen true, and
  // the atomic flag makes that order hold between threads.
  struct Ending {
    std::atomic<bool> done = false;
    std::thread::id on;
  };
  // Owned jointly by the test and the signal connection, so the handler has somewhere to write
  // even if the case has already returned after a failed assertion.
  auto ending = std::make_shared<Ending>();
  // The connection gets its own heap-allocated shared_ptr, and the notify function after the
  // handler deletes it when the connection is dropped.
  g_signal_connect_data(shell->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto* seen = static_cast<std::shared_ptr<Ending>*>(data);
                          (*seen)->on = std::this_thread::get_id();
                          (*seen)->done = true;
                        }),
                        new std::shared_ptr<Ending>(ending),
                        +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Ending>*>(data); },
                        GConnectFlags{});
  // From here the bus and the render hold the state, not this case.
  state.reset();
  // The render ends while the main thread lets go of the bus, which waits
  // for its pool.
  std::thread releaser([&release] {
    // The next lines block the main thread in the bus's end, which waits for the held render, so
    // another thread has to release it. The 200 ms let the main thread get into that wait first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
  });
  wiring->bus.reset();
  shell.reset();
  // The shell may lose its last holder on another thread; its end then has to be passed to the
  // main context, which runs only while this spins.
  ASSERT_TRUE(spin_until([&] { return ending->done.load(); })) << "the window never ended";
  releaser.join();
  spin_for(std::chrono::milliseconds(300));
  // Cleared after the render has finished and before the locals the hook refers to are gone.
  testing_hooks::set_render_pause({});
  EXPECT_EQ(ending->on, main_thread);
}

// The real tile responder, installed by set-up, answering the page's fetch.
TEST_F(WindowFixture, ThePageFetchesProjectTilesThroughTheKorvScheme) {
  auto state = wiring->bus->states().find<AppState>();
  ASSERT_TRUE(state);
  TempDir project_dir;
  const std::optional<LayerId> opened = open_three_point_project(*state, project_dir);
  ASSERT_TRUE(opened);
  const LayerId layer = *opened;
  // The same tile made directly, without the window, gives the bytes that the fetched answer is
  // compared with.
  auto served = serve_tile(nullptr, *state, layer, ColorAttribute::Value, 14, 8565, 5762);
  ASSERT_TRUE(served);
  json::Value bytes = json::Value::array();
  // Turned into an array of numbers, because that is how the page reports the body of its answer.
  for (std::uint8_t b : *served) bytes.push_back(b);
  const std::string id = std::to_string(layer.value);
  // A piece of script placed in front of both fetches below, so they report the same fields in the
  // same shape.
  const std::string fetch_tile = R"(
    const answer = async (uri) => {
      const r = await fetch(uri);
      return {status: r.status, type: r.headers.get("content-type"), cache: r.headers.get("cache-control"),
              pragma: r.headers.get("pragma"), bytes: Array.from(new Uint8Array(await r.arrayBuffer()))};
    };)";
  const json::Value tile{{"status", 200}, {"type", "application/vnd.mapbox-vector-tile"},
                         {"cache", "no-store, no-cache, must-revalidate"}, {"pragma", "no-cache"}, {"bytes", bytes}};
  EXPECT_EQ(page(fetch_tile + "return await answer(\"korv://tile/" + id + "/value/14/8565/5762.mvt\");"), ok(tile));
  // A plus sign before the layer number and a query after the name are both accepted, and lead to
  // the same tile and headers.
  EXPECT_EQ(page(fetch_tile + "return await answer(\"korv://tile/+" + id + "/value/14/8565/5762.mvt?k=r1\");"),
            ok(tile));
  // The extension is compared with its case: .MVT is no tile address, and the 404 body repeats the
  // address asked for.
  EXPECT_EQ(page("const r = await fetch(\"korv://tile/" + id +
                 "/value/14/8565/5762.MVT\"); return [r.status, await r.text()];"),
            ok(json::Value::array({404, "not a tile URI: korv://tile/" + id + "/value/14/8565/5762.MVT"})));
  (void)take_active_project(*state);
}

// A script whose wait ran out still answers later, into what it owns: the
// next script from the same place gets its own answer, not the late one.
TEST_F(WindowFixture, AScriptThatOutlivedItsWaitAnswersIntoNothing) {
  // The first script answers at 300 ms but is waited for only 20 ms. The second takes 900 ms, so
  // the first one's late answer arrives in the middle of the second wait, where a shared result
  // slot would pick it up.
  const std::pair<std::string_view, std::chrono::milliseconds> scripts[] = {
      {"await new Promise(done => setTimeout(done, 300)); return 1;", std::chrono::milliseconds(20)},
      {"await new Promise(done => setTimeout(done, 900)); return 2;", std::chrono::seconds(20)},
  };
  std::vector<json::Value> answers;
  // Both scripts go through this one call, so the second could reuse the stack space of the first.
  for (const auto& [body, wait] : scripts) answers.push_back(run_in_page(shell->web_view(), body, wait));
  EXPECT_EQ(answers, (std::vector<json::Value>{json::Value("<timeout>"), ok(2)}));
}

TEST_F(WindowFixture, NavigationStaysOnTheAssetOrigin) {
  const std::string start = view_uri();
  EXPECT_EQ(start, "korv-app://localhost/index.html");
  // The page's own attempt to leave. A refused navigation raises nothing to wait for, so the case
  // gives it 300 ms and looks at the address again.
  page(R"(location.href = "https://example.org/"; return null;)");
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(view_uri(), start);

  // What a dropped file does: navigate to its file:// address.
  gchar* csv_uri = g_filename_to_uri(fixture_path("survey.csv").c_str(), nullptr, nullptr);
  // This load is asked for by the program and not by the page, and has to be refused just the
  // same.
  webkit_web_view_load_uri(shell->web_view(), csv_uri);
  g_free(csv_uri);
  spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(view_uri(), start);

  // Counted before the click and window.open, to show that neither makes a new toplevel window.
  const auto windows_before = g_list_length(gtk_window_list_toplevels());
  // window.open gives null because no window is made; both addresses go to the desktop instead.
  EXPECT_EQ(page(R"(document.getElementById("blank").click(); return window.open("https://example.org/opened");)"),
            ok(nullptr));
  ASSERT_TRUE(spin_until([&] { return desktop->opened_urls().size() >= 2; }, std::chrono::seconds(5)));
  EXPECT_THAT(desktop->opened_urls(),
              ::testing::UnorderedElementsAre("https://example.org/blank", "https://example.org/opened"));
  EXPECT_EQ(g_list_length(gtk_window_list_toplevels()), windows_before);
  EXPECT_EQ(view_uri(), start);
  // The page is still ours and still talks.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("plugin:app|version", {});)"), ok("0.19.0"));
}

TEST_F(WindowFixture, WindowMenuAndTitle) {
  EXPECT_STREQ(gtk_window_get_title(shell->window()), "Korvel (0.19.0 Beta)");
  int width = 0;
  int height = 0;
  gtk_window_get_size(shell->window(), &width, &height);
  EXPECT_EQ(width, 1280);
  EXPECT_EQ(height, 800);
  // Smaller than the window's minimum of 960 by 600, so the sizes read below must have stopped
  // there.
  gtk_window_resize(shell->window(), 800, 500);
  spin_for(std::chrono::milliseconds(300));
  gtk_window_get_size(shell->window(), &width, &height);
  EXPECT_GE(width, 960);
  EXPECT_GE(height, 600);

  // Hidden, yet still placed in the window, which is why its parent is checked as well.
  EXPECT_FALSE(gtk_widget_get_visible(shell->menu_bar()));
  EXPECT_NE(gtk_widget_get_parent(shell->menu_bar()), nullptr);
  std::vector<std::string> titles;
  int items = 0;
  int separators = 0;
  // GTK hands out a new list whose entries stay owned by the container, so only the list itself is
  // freed, here and for each submenu.
  GList* tops = gtk_container_get_children(GTK_CONTAINER(shell->menu_bar()));
  for (GList* top = tops; top != nullptr; top = top->next) {
    titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(top->data)));
    GtkWidget* menu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(top->data));
    GList* entries = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* entry = entries; entry != nullptr; entry = entry->next) {
      // The condition picks which of the two counters is raised, since separators are menu entries
      // too.
      ++(GTK_IS_SEPARATOR_MENU_ITEM(entry->data) ? separators : items);
    }
    g_list_free(entries);
  }
  g_list_free(tops);
  EXPECT_EQ(titles, (std::vector<std::string>{"Korvel", "File", "View", "Window"}));
  EXPECT_EQ(items, 9);
  EXPECT_EQ(separators, 2);

  // The page may not retitle its window.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("plugin:window|set_title", {value: "Evil"});)"),
            failed("Command plugin:window|set_title not allowed by ACL"));
  // Read again to show that the refusal came before any change to the title.
  EXPECT_STREQ(gtk_window_get_title(shell->window()), "Korvel (0.19.0 Beta)");
}

TEST_F(WindowFixture, ReleaseContextMenuHasNoNavigationOrInspector) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  // Five stock entries of the kind WebKit offers; the shell is expected to remove four and leave
  // Copy.
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                      WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT}) {
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  }
  // Called directly with a hand-made menu, which it edits in place, so no real click is needed.
  shell->on_context_menu(menu);
  ASSERT_EQ(webkit_context_menu_get_n_items(menu), 1u);
  EXPECT_EQ(webkit_context_menu_item_get_stock_action(webkit_context_menu_first(menu)), WEBKIT_CONTEXT_MENU_ACTION_COPY);
  g_object_unref(menu);
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(shell->web_view())));
}

TEST_F(WindowFixture, PermissionRequestsAreDenied) {
  // The answer comes at once, with no prompt for a user to close.
  EXPECT_EQ(page("return await Notification.requestPermission();"), ok("denied"));
}

TEST_F(WindowFixture, AReloadedPageStartsWithoutListeners) {
  // Handler 1 is just a number here: no event is emitted, and the case looks only at the listener
  // table on the program's side.
  page(R"(await window.__KORV__.invoke("plugin:event|listen", {event: "test://old", handler: 1}); return null;)");
  ASSERT_EQ(wiring->listeners->listeners_of("test://old").size(), 1u);
  // Noted before the reload, so the wait below cannot be met by the load that set-up already
  // counted.
  const int loads = finished_loads;
  webkit_web_view_reload(shell->web_view());
  ASSERT_TRUE(spin_until([&] { return finished_loads > loads; }));
  EXPECT_TRUE(wiring->listeners->listeners_of("test://old").empty());
  // The reloaded page has its own token and still talks.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("plugin:app|version", {});)"), ok("0.19.0"));
}

TEST_F(WindowFixture, StateLivesInTheUsersDataFolder) {
  ASSERT_NE(wiring->bus, nullptr);
  auto state = wiring->bus->states().find<AppState>();
  ASSERT_NE(state, nullptr);
  // The expected folder is built from the environment and not from the shell, so an error in how
  // the shell finds it shows up.
  EXPECT_EQ(state->app_data_dir, std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.ostrel.korvel");
}

TEST_F(WindowFixture, PageLogRecordsReachTheLog) {
  const auto log_file = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.ostrel.korvel/logs/Korvel.log";
  // Level 4 is written as WARN, while level 2 is below what the log keeps. Both calls are awaited,
  // so both records have been dealt with when the file is read.
  EXPECT_EQ(page(R"(
    await window.__KORV__.invoke("plugin:log|log", {level: 4, message: "window warning", location: "korv-app://localhost/index.html:1:2"});
    await window.__KORV__.invoke("plugin:log|log", {level: 2, message: "window chatter", location: "here"});
    return null;)"),
            ok(nullptr));
  const std::string text = read_file(log_file);
  EXPECT_THAT(text, HasSubstr("[webview:korv-app://localhost/index.html:1:2][WARN] window warning"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("window chatter")));
}

// The view's visible area in device pixels, asked from another thread as
// a capture asks, answered on the main thread.
TEST_F(WindowFixture, SnapshotGivesTheViewsDevicePixels) {
  // Empty until the callback has run; after that it holds either the pixels or an error, which is
  // why two checks follow.
  std::optional<PixelCapture> pixels;
  std::thread([&] {
    // The thread is joined before the main context runs again, so capture_window_pixels must
    // return without waiting for the result. The callback then runs during the spin below.
    shell->capture_window_pixels([&](PixelCapture result) { pixels = std::move(result); });
  }).join();
  ASSERT_TRUE(spin_until([&] { return pixels.has_value(); }));
  ASSERT_TRUE(pixels->has_value()) << static_cast<int>(pixels->error().reason);
  GtkWidget* view = GTK_WIDGET(shell->web_view());
  const int scale = gtk_widget_get_scale_factor(view);
  const WindowPixels& got = **pixels;
  EXPECT_EQ(got.width, gtk_widget_get_allocated_width(view) * scale);
  EXPECT_EQ(got.height, gtk_widget_get_allocated_height(view) * scale);
  // Four bytes a pixel, and a row may be padded: at 1,280 pixels the stride is 5,120 or more. The
  // size check uses the stride for that reason, not the width.
  EXPECT_GE(got.stride, got.width * 4);
  EXPECT_GE(got.bytes.size(), static_cast<std::size_t>(got.stride) * static_cast<std::size_t>(got.height));
}

// The page's capture through the bridge: base64 PNG of the view, opaque,
// while events from a worker keep reaching the page in order.
TEST_F(WindowFixture, CaptureAppWindowAnswersTheViewAsBase64Png) {
  // Two animation frames pass before the capture is asked for, so the red background has been
  // drawn. The capture's promise is kept in window.shot without an await, which lets this script
  // return and the events start while the capture runs.
  ASSERT_EQ(page(R"(
    document.body.innerHTML = "";
    document.body.style.margin = "0";
    document.documentElement.style.background = document.body.style.background = "#ff0000";
    await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.during = [];
    const handler = window.__KORV__.registerCallback(e => window.during.push(e.payload.seq));
    await window.__KORV__.invoke("plugin:event|listen", {event: "test://during", handler});
    window.shot = window.__KORV__.invoke("capture_app_window", {});
    return null;)"),
            ok(nullptr));
  // Paced over the capture, so the main loop serves both at once.
  constexpr int kEvents = 200;
  std::thread emitter([this] {
    for (int seq = 0; seq < kEvents; ++seq) {
      // 200 events with 500 microseconds between them take at least 100 ms.
      shell->emit_event("test://during", fmt::format(R"({{"seq":{}}})", seq));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // Waits in the page for the promise saved earlier; the main context runs meanwhile and serves
  // both the capture and the events.
  const json::Value shot = page("return await window.shot;");
  emitter.join();
  json::Value during;
  ASSERT_TRUE(spin_until([&] {
    during = page("return window.during.length;");
    return during == ok(kEvents);
  })) << json::to_text(during);
  json::Value in_order = json::Value::array();
  for (int seq = 0; seq < kEvents; ++seq) in_order.push_back(seq);
  EXPECT_EQ(page("return window.during;"), ok(in_order));

  // Cut to 300 characters, because a failed check could otherwise print a whole picture in base64.
  ASSERT_TRUE(shot["ok"] == true && shot["v"].is_string()) << json::to_text(shot).substr(0, 300);
  const auto png_bytes = strict_base64_decode(shot["v"].get<std::string>());
  ASSERT_TRUE(png_bytes);
  // Optional: with the variable set, the picture is also kept for a person to look at. The result
  // of the case does not depend on it.
  if (const char* artifacts = std::getenv("KORV_ARTIFACTS")) {
    std::ofstream(std::filesystem::path(artifacts) / "main-window.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png_bytes->data()), static_cast<std::streamsize>(png_bytes->size()));
  }
  const auto png = read_png(*png_bytes);
  ASSERT_TRUE(png);
  GtkWidget* view = GTK_WIDGET(shell->web_view());
  const int scale = gtk_widget_get_scale_factor(view);
  EXPECT_EQ(png->width, static_cast<std::uint32_t>(gtk_widget_get_allocated_width(view) * scale));
  EXPECT_EQ(png->height, static_cast<std::uint32_t>(gtk_widget_get_allocated_height(view) * scale));
  // Fatal, because the loops below step through the rows four bytes at a time.
  ASSERT_EQ(png->color_type, PNG_COLOR_TYPE_RGB_ALPHA);
  std::size_t translucent = 0;
  for (const auto& row : png->rows) {
    // Alpha is every fourth byte, at 3, 7, 11 and so on; each comparison adds 1 for a pixel that
    // is not fully opaque.
    for (std::size_t at = 3; at < row.size(); at += 4) translucent += row[at] != 0xff;
  }
  EXPECT_EQ(translucent, 0u);
  const auto& middle = png->rows[png->height / 2];
  // Byte offset of the middle pixel: for a width of 1,280 it is 640 times 4, which is 2,560.
  const std::size_t centre = png->width / 2 * 4;
  EXPECT_EQ(std::vector<std::uint8_t>(middle.begin() + centre, middle.begin() + centre + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
}

TEST_F(WindowFixture, ADeadWebProcessReloadsTheEntryPage) {
  const int loads = finished_loads;
  // Nothing here asks for a reload, so a higher count can only come from the shell reacting to the
  // lost process.
  webkit_web_view_terminate_web_process(shell->web_view());
  ASSERT_TRUE(spin_until([&] { return finished_loads > loads; })) << "no reload after the web process ended";
  EXPECT_EQ(view_uri(), "korv-app://localhost/index.html");
  // The new web process must have a working bridge too, not merely the right address.
  EXPECT_EQ(page(R"(return await window.__KORV__.invoke("plugin:app|version", {});)"), ok("0.19.0"));
  const auto log_file = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.ostrel.korvel/logs/Korvel.log";
  EXPECT_THAT(read_file(log_file), HasSubstr("[korv_app::shell][ERROR] the web process ended"));
}

// Listens on the development server's port: a release build must never call.
class DevServerWatch {
 public:
  DevServerWatch() {
    // Non-blocking, so that was_called() can look for a connection and return at once when there
    // is none.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1420);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int reuse = 1;
    // Lets the port be taken again soon after an earlier run, while old connections on it are
    // still winding down.
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // Stays false if any step failed, a failed socket included, and the case is then skipped. The
    // kernel queues up to about 8 connections by itself, so a call made at any time during the
    // wait is still there to be found at the end.
    listening_ = ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(socket_, 8) == 0;
  }
  ~DevServerWatch() { ::close(socket_); }
  bool listening() const { return listening_; }
  bool was_called() const {
    // Takes one waiting connection off the queue, so asking a second time asks about another one.
    const int client = ::accept(socket_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int socket_ = -1;
  bool listening_ = false;
};

TEST(ReleaseBuild, NeverCallsTheDevelopmentServer) {
  // Has to listen before the shell starts, or an early call would be missed.
  DevServerWatch watch;
  if (!watch.listening()) GTEST_SKIP() << "port 1420 is taken";
  auto context = build_app_context(serve_test_asset());
  ASSERT_TRUE(context.has_value());
  // The case says something only about a release context, so it stops here for any other.
  ASSERT_FALSE(context->developer_build);
  auto wiring = std::make_shared<AppWiring>();
  auto shell = GtkShell::create(*context, GtkShell::Options{.fatal_dialog = false});
  shell->set_desktop(std::make_shared<StubDesktop>());
  ASSERT_TRUE(shell->start(make_app_hooks(shell, *context, wiring)));
  spin_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(watch.was_called());
  EXPECT_STREQ(webkit_web_view_get_uri(shell->web_view()), "korv-app://localhost/index.html");
  // Let go of while the shell still exists, the same order as in the fixture's tear-down.
  wiring->bus.reset();
}

TEST(FatalStart, ShowsAMessageDialog) {
  auto context = build_app_context(serve_test_asset());
  ASSERT_TRUE(context.has_value());
  // The shell is never started: show_fatal has to work when start-up failed before there was a
  // window.
  auto shell = GtkShell::create(*context, GtkShell::Options{.fatal_dialog = true});
  std::string seen;
  // The dialog is modal: a timer reads and closes it.
  g_timeout_add(300, +[](gpointer data) -> gboolean {
    GList* windows = gtk_window_list_toplevels();
    for (GList* node = windows; node != nullptr; node = node->next) {
      // Other toplevel windows may be in the list; they are left alone.
      if (!GTK_IS_MESSAGE_DIALOG(node->data)) continue;
      gchar* secondary = nullptr;
      // g_object_get hands over a copy of the text, which is freed below.
      g_object_get(node->data, "secondary-text", &secondary, nullptr);
      *static_cast<std::string*>(data) = secondary != nullptr ? secondary : "";
      g_free(secondary);
      // Ends the dialog's own loop, which is what lets show_fatal return.
      gtk_dialog_response(GTK_DIALOG(node->data), GTK_RESPONSE_CLOSE);
    }
    g_list_free(windows);
    return G_SOURCE_REMOVE;
  }, &seen);
  shell->show_fatal("app-data directory resolves on supported platforms");
  EXPECT_EQ(seen, "app-data directory resolves on supported platforms");
}

// For the child processes below: the real shell on the test page runs
// `body`, which calls `command`; the process should end before ten seconds
// pass, and a child still running then fails.
void run_until_the_plugin_ends_the_process(const char* body, const char* command) {
  auto context = build_app_context(serve_test_asset());
  ASSERT_TRUE(context.has_value());
  auto wiring = std::make_shared<AppWiring>();
  // No stub desktop is set, so exit and restart reach the real one and do end this process.
  auto shell = GtkShell::create(*context, GtkShell::Options{.fatal_dialog = false});
  ASSERT_TRUE(shell->start(make_app_hooks(shell, *context, wiring)));
  spin_until([&] { return !webkit_web_view_is_loading(shell->web_view()); });
  // The -1 means the body ends at its zero byte. No callback is given, since the process is
  // expected to end before an answer could matter.
  webkit_web_view_call_async_javascript_function(shell->web_view(), body, -1, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
  // The exit or restart happens inside this spin, so the lines after it are reached only on
  // failure.
  spin_for(std::chrono::seconds(10));
  ADD_FAILURE() << "still running after " << command;
  // Ends without running destructors, which might hang in the very state being reported. Status 3
  // makes the parent's check for 0 fail.
  std::_Exit(3);
}

// Runs in a child process (see ExitPluginEndsTheProcess): the page asks the
// real desktop to exit with 0 before the case could finish.
TEST(ChildProcess, ExitsThroughThePlugin) {
  // In an ordinary run the variable is absent and the case skips, so it cannot end the whole test
  // program.
  if (std::getenv("KORV_CHILD_EXIT") == nullptr) GTEST_SKIP() << "runs only as a child";
  run_until_the_plugin_ends_the_process(
      R"(window.__KORV__.invoke("plugin:process|exit", {code: 0}); return null;)", "plugin:process|exit");
}

// Runs in a child process (see RestartPlugin): the first run asks for a
// restart; the process it becomes finds the marker and ends with 0.
TEST(ChildProcess, RestartsThroughThePlugin) {
  const char* marker = std::getenv("KORV_CHILD_RESTART");
  if (marker == nullptr) GTEST_SKIP() << "runs only as a child";
  // The variable and the test filter are carried over the restart, so the second run comes to this
  // same case and tells itself apart by the file.
  if (std::filesystem::exists(marker)) {
    std::ofstream(marker, std::ios::app) << "restarted\n";
    std::_Exit(0);
  }
  // Written before the restart is asked for. The other way round, the new process would find no
  // marker and restart again.
  std::ofstream(marker) << "first run\n";
  run_until_the_plugin_ends_the_process(R"(window.__KORV__.invoke("plugin:process|restart", {}); return null;)",
                                        "plugin:process|restart");
}

TEST(RestartPlugin, StartsTheProgramAgain) {
  TempDir folder;
  const auto marker = folder.path() / "restart.txt";
  // The path of the running test program itself, so the child is the same build.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "KORV_CHILD_RESTART='" + marker.string() + "' '" + self +
                              "' --gtest_filter=ChildProcess.RestartsThroughThePlugin";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A skipped child would also end with 0, so the file is the real proof: one line from each run,
  // in order, and no third run.
  EXPECT_EQ(read_file(marker), "first run\nrestarted\n");
}

std::size_t exit_lines() {
  const auto log_file = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.ostrel.korvel/logs/Korvel.log";
  // A log that does not exist yet counts as no exits.
  const std::string text = std::filesystem::exists(log_file) ? read_file(log_file) : std::string();
  std::size_t count = 0;
  for (std::size_t at = text.find("application exit"); at != std::string::npos; at = text.find("application exit", at + 1)) {
    ++count;
  }
  return count;
}

TEST(ExitPlugin, EndsTheProcessWithTheGivenStatus) {
  // The child writes to the same log, which may already hold exits from earlier runs, so the case
  // compares counts instead of looking for the text.
  const std::size_t exits_before = exit_lines();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "KORV_CHILD_EXIT=1 '" + self + "' --gtest_filter=ChildProcess.ExitsThroughThePlugin";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exit event ran before the process ended.
  EXPECT_EQ(exit_lines(), exits_before + 1);
}

// Runs in a child process (see ClosingTheWindow): the program's own
// run_app on the test page, its analytics at KORV_CHILD_ANALYTICS. Once the
// page has loaded, the page opens the project in KORV_CHILD_PROJECT, when
// given, and makes a layer in it, then starts test_fetch_text on
// KORV_CHILD_FETCH, which never answers; the parent then closes the window
// with SIGTERM.
TEST(ChildProcess, RunsTheAppUntilTheWindowCloses) {
  const char* analytics = std::getenv("KORV_CHILD_ANALYTICS");
  const char* fetch = std::getenv("KORV_CHILD_FETCH");
  if (analytics == nullptr || fetch == nullptr) GTEST_SKIP() << "runs only as a child";
  const char* project = std::getenv("KORV_CHILD_PROJECT");
  // Empty without a project. The path goes through json_string_text, so quotes or backslashes in
  // it still make a valid script string. Both calls are awaited, so the fetch that follows them
  // starts only after the layer exists.
  const std::string make_layer =
      project == nullptr ? std::string()
                         : fmt::format(R"(await window.__KORV__.invoke("project_open", {{path: {}}});
                                          await window.__KORV__.invoke("layer_create", {{name: "made last", kind: "sensor"}});)",
                                       json_string_text(project));
  // Shared by the timer, the script's callback and make_shell, which all run on this thread. It
  // lives on this stack frame for as long as run_app does.
  struct Child {
    std::shared_ptr<GtkShell> shell;
    std::string script;
    bool asking = false;
    bool started = false;
  } child{nullptr,
          fmt::format(R"(if (!window.__KORV__) throw new Error("no bridge yet");
                         {}
                         window.__KORV__.invoke("test_fetch_text", {{url: "{}"}}); return null;)",
                      make_layer, fetch)};
  // Asks again until the page's bridge took the command.
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto* child = static_cast<Child*>(data);
    if (child->started) return G_SOURCE_REMOVE;
    // The timer is set before run_app, so at first there is no shell, then no view, then a page
    // still loading. Each means trying again in 50 ms. `asking` keeps a second script from
    // starting while one is under way, which would make the layer twice.
    if (child->asking || !child->shell || child->shell->web_view() == nullptr ||
        webkit_web_view_is_loading(child->shell->web_view())) {
      return G_SOURCE_CONTINUE;
    }
    child->asking = true;
    webkit_web_view_call_async_javascript_function(
        child->shell->web_view(), child->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* child = static_cast<Child*>(data);
          GError* error = nullptr;
          // Gives null and an error when the script threw, for example because the bridge was not
          // there yet. `started` then stays false and the next tick tries again.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          child->started = value != nullptr;
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) g_error_free(error);
          child->asking = false;
        },
        data);
    return G_SOURCE_CONTINUE;
  }, &child);
  const auto make_shell = [&child](const AppContext& context) {
    // Keeps a reference for the timer, which has no other way to the shell that run_app uses.
    child.shell = GtkShell::create(context, GtkShell::Options{.fatal_dialog = false});
    return std::static_pointer_cast<WindowShell>(child.shell);
  };
  // Blocks until the window closes. Returning normally ends the case and the process with status
  // 0, which the parents check.
  run_app(make_shell, serve_test_asset(),
          {.setup = {.outbound = {.analytics_endpoint = analytics}}, .extra_rows = test_command_rows()});
}

// A data folder of its own for a child: the run's MCP settings (their free
// port) and, when asked, the current terms accepted.
std::filesystem::path child_data_home(const TempDir& folder, bool terms_accepted) {
  const std::filesystem::path app_data = folder / "com.ostrel.korvel";
  std::filesystem::create_directories(app_data);
  // The copy throws when the run's own settings are missing, so the child never starts without
  // them.
  std::filesystem::copy_file(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "com.ostrel.korvel" / "mcp.json",
                             app_data / "mcp.json");
  // Left out, the child behaves as on a first start, where analytics events are held back.
  if (terms_accepted) EXPECT_TRUE(tos_accept(app_data));
  return folder.path();
}

// Sends SIGTERM, as a session ending closes the window, and waits for the
// child's end; a child that hangs is killed, so the case fails instead of
// waiting for ever. The status and how long the end took.
std::pair<int, std::chrono::steady_clock::duration> close_child_window(pid_t child) {
  // Taken before the signal, so the measured time includes the whole of the child's closing.
  const auto closed_at = std::chrono::steady_clock::now();
  ::kill(child, SIGTERM);
  // waitpid has no time limit, so it runs on its own thread while this one waits at most 15
  // seconds. The end time is taken there too, right after the child ended.
  auto exited = std::async(std::launch::async, [child] {
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::pair(status, std::chrono::steady_clock::now());
  });
  // The kill also makes the waiting thread's waitpid return, so get() below ends. Callers notice
  // it because WIFEXITED is then false.
  if (exited.wait_for(std::chrono::seconds(15)) != std::future_status::ready) ::kill(child, SIGKILL);
  const auto [status, ended_at] = exited.get();
  return {status, ended_at - closed_at};
}

std::size_t requests_of_event(const standin::Server& analytics, std::string_view event) {
  std::size_t count = 0;
  for (const auto& request : analytics.requests()) {
    // Adds 1 for a request that names the event, however often its body does so.
    count += request.body.find("\"event_type\":\"" + std::string(event) + "\"") != std::string::npos;
  }
  return count;
}

// A project open when the window closes is one file afterwards: a layer
// made just before the close is in project.db copied alone, beside the rows
// made earlier, and no write-ahead log is left. Without accepted terms the
// close event is not sent.
TEST(ClosingTheWindow, LeavesTheOpenProjectInItsDatabaseFileAlone) {
  // Both servers are local, and a proxy set in the environment would get between them and the
  // child.
  standin::clear_proxy_environment();
  TempDir work;
  TempDir data_home;
  const std::filesystem::path project = work / "survey";
  {
    // The block closes the store before the child opens the same project.
    auto store = ProjectStore::open(project);
    ASSERT_TRUE(store) << store.error().display();
    auto layer = store->create_layer("survey", LayerKind::Sensor);
    ASSERT_TRUE(layer);
    auto write = SourceFileWrite::begin(*store, NewSourceFile{"s.csv", "s.csv", *layer, std::nullopt, std::nullopt},
                                        LayerKind::Sensor);
    ASSERT_TRUE(write);
    for (int row = 0; row < 25; ++row) {
      SensorPointRecord point;
      // 25 rows, from latitude 50.000 to 50.024. Their number is checked again in the copy at the
      // end.
      point.lat = 50.0 + row * 0.001;
      point.lon = 8.0;
      ASSERT_TRUE(write->sink().push_row(point));
    }
    ASSERT_TRUE(std::move(*write).commit());
  }
  auto analytics = standin::Server::http([](const standin::RecordedRequest&) { return standin::ScriptedReply{}; });
  // Takes the request and never replies, so a command is still waiting when the window closes.
  auto never_answers = standin::Server::silent();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const pid_t child = spawn_process({self, "--gtest_filter=ChildProcess.RunsTheAppUntilTheWindowCloses"},
                                    {"XDG_DATA_HOME=" + child_data_home(data_home, false).string(),
                                     "KORV_CHILD_ANALYTICS=" + analytics->url("/2/httpapi"),
                                     "KORV_CHILD_FETCH=" + never_answers->url("/slow"), "KORV_CHILD_PROJECT=" + project.string()});
  ASSERT_GT(child, 0);
  // The page fetches /slow only after layer_create has answered, so this request arriving means
  // the layer was made.
  const bool made = never_answers->wait_until(
      [](const auto& requests) { return !requests.empty() && requests.back().target == "/slow"; },
      std::chrono::seconds(20));
  // The child is closed before any of the results are asserted, because a failed assertion returns
  // at once and would leave it running.
  const auto [status, took] = close_child_window(child);
  ASSERT_TRUE(made) << "the page never got to the layer";
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(wal_file_bytes(project), 0u) << "a write-ahead log is left beside project.db";
  const LoneCopy copy = read_lone_copy(project, work / "sent on");
  EXPECT_TRUE(copy.problems.empty()) << ::testing::PrintToString(copy.problems);
  std::vector<std::pair<std::string, std::int64_t>> layers;
  for (const auto& [id, layer] : copy.contents) {
    // Adds up the rows over a layer's source files. "made last" has no file and so comes to 0, but
    // it must still be listed.
    std::int64_t rows = 0;
    for (const auto& file : layer.files) rows += file.rows_present;
    layers.emplace_back(layer.name, rows);
  }
  EXPECT_EQ(layers, (std::vector<std::pair<std::string, std::int64_t>>{{"survey", 25}, {"made last", 0}}));
  EXPECT_EQ(analytics->requests().size(), 0u) << "sent before the terms were accepted";
}

// Closing the window sends "application close" before the process ends,
// and ends it at the latest when that send gives up after 3 s, even with a
// command still waiting on the network.
TEST(ClosingTheWindow, SendsApplicationCloseThenEnds) {
  standin::clear_proxy_environment();
  const auto answering = [] {
    return standin::Server::http([](const standin::RecordedRequest&) { return standin::ScriptedReply{}; });
  };
  // The lower bound shows that a send was waited for, the upper one that the wait ended. An
  // answering server must be done within 2.5 s, less than the 3 s limit; a silent one must take
  // about those 3 s, with half a second allowed below and one and a half above.
  const struct {
    std::function<std::unique_ptr<standin::Server>()> analytics;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {answering, std::chrono::milliseconds(0), std::chrono::milliseconds(2500)},
      {[] { return standin::Server::silent(); }, std::chrono::milliseconds(2500), std::chrono::milliseconds(4500)},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const auto& c : cases) {
    auto analytics = c.analytics();
    auto never_answers = standin::Server::silent();
    // New for each case, so neither the log nor the settings of the first child reach the second.
    TempDir data_home;
    const pid_t child = spawn_process({self, "--gtest_filter=ChildProcess.RunsTheAppUntilTheWindowCloses"},
                                      {"XDG_DATA_HOME=" + child_data_home(data_home, true).string(),
                                       "KORV_CHILD_ANALYTICS=" + analytics->url("/2/httpapi"),
                                       "KORV_CHILD_FETCH=" + never_answers->url("/slow")});
    ASSERT_GT(child, 0);
    const bool waiting = never_answers->wait_until(
        [](const auto& requests) { return !requests.empty() && requests.back().target == "/slow"; },
        std::chrono::seconds(20));
    const auto [status, took] = close_child_window(child);
    ASSERT_TRUE(waiting) << "the page's fetch never arrived";
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    // Holds for the silent server as well, which records what it does not answer: the event was
    // sent once and not repeated after the wait ran out.
    EXPECT_EQ(requests_of_event(*analytics, "application close"), 1u);
  }
}

}  // namespace
}  // namespace korv::testing

// The returned status also matters for the child processes, whose parents expect 0 from a case
// that ran to its end.
int main(int argc, char** argv) { return korv::testing::run_window_tests(argc, argv); }
