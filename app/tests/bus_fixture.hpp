/*
 * Runs the command bus inside the test process, without a real window shell. InProcessBus wires
 * the command table, the managed states and a runtime into a CommandBus, and invoke sends one
 * request and blocks until its reply envelope arrives. BusFixture offers the same to GoogleTest
 * classes, with a new bus and data folder for each test.
 */
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/activity.hpp"
#include "app/bus.hpp"
#include "app/state.hpp"
#include "app/tests/test_commands.hpp"
#include "testsupport/testsupport.hpp"

namespace korv::testing {

// The product rows and the test rows over a FakeShell, a fresh AppState and
// activity log, as set-up registers them.
class InProcessBus {
 public:
  InProcessBus()
      : shell(std::make_shared<FakeShell>()), state(new_app_state(app_data.path())), activity(new_activity_log()) {
    CommandTable table(product_command_rows());
    table.add(test_command_rows());
    ManagedStates states;
    states.manage(state);
    states.manage(activity);
    bus = std::make_unique<CommandBus>(shell, std::move(table), std::move(states),
                                       std::make_shared<Runtime>());
  }

  // Sends and waits for the envelope; `window` is the calling window.
  std::string invoke(const std::string& command, Payload payload,
                     std::shared_ptr<WebviewWindow> window = nullptr) {
    // Shared with the responder, so a reply that comes after the timeout still finds a living
    // promise.
    auto answered = std::make_shared<std::promise<Reply>>();
    auto reply = answered->get_future();
    dispatch_request(*bus, Request{command, std::move(payload),
                                   Responder([answered](Reply r) { answered->set_value(std::move(r)); }),
                                   std::move(window)});
    // This text is no envelope, so a lost reply fails the caller's comparison instead of hanging
    // the test.
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no reply>";
    return reply_envelope(reply.get());
  }
  std::string invoke(const std::string& command, const std::string& args_json) {
    return invoke(command, Payload{JsonPayload{args_json}});
  }

  // Declared first because members are built in this order and `state` needs its path; it is also
  // destroyed last, after the bus and the state.
  TempDir app_data;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<AppState> state;
  std::shared_ptr<ActivityLog> activity;
  std::unique_ptr<CommandBus> bus;
};

class BusFixture : public ::testing::Test, public InProcessBus {};

}  // namespace korv::testing
