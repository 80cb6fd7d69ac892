#pragma once

// Reading named arguments and writing results for the rows of the command
// table. Included by the files that define rows, not by the bus's users.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/bus.hpp"
#include "core/decode.hpp"
#include "core/json.hpp"

namespace korv {

// A required argument: absent fails with the missing-key text; null goes on
// to the type test and fails there.
template <class T>
std::expected<T, Reply> read_arg(const CommandCall& call, std::string_view key) {
  auto member = call.member(key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr) return std::unexpected(call.missing_key(key));
  auto value = decode::from_value<T>(**member, decode::Duplicates::Refuse);
  if (!value) return std::unexpected(call.invalid_args(key, value.error().message));
  return std::move(*value);
}

// An optional argument: absent and null are both none.
template <class T>
std::expected<std::optional<T>, Reply> read_optional_arg(const CommandCall& call,
                                                         std::string_view key) {
  auto member = call.member(key);
  if (!member) return std::unexpected(std::move(member.error()));
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>();
  auto value = decode::from_value<T>(**member, decode::Duplicates::Refuse);
  if (!value) return std::unexpected(call.invalid_args(key, value.error().message));
  return std::optional<T>(std::move(*value));
}

// A result written compactly, records in declaration order.
template <class T>
Reply result_reply(const T& value) {
  return Reply::success(decode::to_json(value));
}

template <class T>
Reply result_reply(const std::expected<T, AppError>& outcome) {
  if (!outcome) return app_error_reply(outcome.error());
  if constexpr (std::is_void_v<T>) {
    return null_reply();
  } else {
    return result_reply(*outcome);
  }
}

// The outcome of a blocking job; a job that threw is Internal
// "background task failed: {cause}".
template <class T>
std::expected<T, AppError> await_job(std::future<TaskResult<std::expected<T, AppError>>> job) {
  auto joined = job.get();
  if (!joined) return std::unexpected(AppError::internal("background task failed: " + joined.error()));
  return std::move(*joined);
}

}  // namespace korv
