#pragma once
// A command's request body and the reader that takes each argument out of it by its camelCase key.
// Include only from command sources (nlohmann-json).
#include "app/commands/invocation.hpp"
#include "app/commands/json.hpp"
#include "core/shared/record_table.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app::commands {

class Arguments {
public:
    // JSON arguments. An empty body means no arguments; a body that is not a JSON object has no keys.
    // Fails with the parser's message when the body is not JSON.
    static std::expected<Arguments, std::string> parse_json(std::string_view body,
                                                            std::map<std::string, std::string> headers = {});
    // A raw-byte body (the file bytes of an attachment).
    static Arguments from_bytes(std::string bytes, std::map<std::string, std::string> headers = {});

    bool is_bytes() const { return is_bytes_; }
    const std::string& bytes() const { return bytes_; }
    // A request header by its lower-case name.
    std::optional<std::string_view> header(std::string_view name) const;

    // The value of a top-level key, or null when absent.
    const nlohmann::ordered_json* find(std::string_view key) const;
    // The first key that occurs twice within the value of `key`, or `key` itself when the body
    // holds it twice.
    std::optional<std::string> duplicate_within(std::string_view key) const;

private:
    bool is_bytes_ = false;
    std::string bytes_;
    nlohmann::ordered_json json_;
    std::map<std::string, std::string, std::less<>> duplicates_;  // top-level key -> first repeated key inside it
    std::map<std::string, std::string> headers_;
};

// Takes the arguments of one command out of its body, in the order the command declares them.
// The first failure is kept and every later read is skipped (it yields a default value); `finish`
// then rejects the request with the shell's text and the command does not run.
class ArgumentReader {
public:
    explicit ArgumentReader(const Invocation& invocation)
        : command_(invocation.command()), arguments_(invocation.arguments()) {}

    template <typename T>
    T required(std::string_view key) {
        return take<T>(key, true).value_or(T{});
    }

    // Absent or null is none.
    template <typename T>
    std::optional<T> optional(std::string_view key) {
        return take<T>(key, false);
    }

    bool ok() const { return !rejection_; }
    const std::optional<std::string>& rejection() const { return rejection_; }

    // True when every argument decoded; otherwise rejects `invocation` and returns false.
    bool finish(Invocation& invocation) {
        if (!rejection_) return true;
        invocation.reject(*rejection_);
        return false;
    }

private:
    template <typename T>
    std::optional<T> take(std::string_view key, bool required) {
        if (rejection_) return std::nullopt;
        if (arguments_.is_bytes()) {
            return reject(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                           command_, key));
        }
        const nlohmann::ordered_json* value = arguments_.find(key);
        if (!value) {
            if (!required) return std::nullopt;
            return reject(key, fmt::format("command {} missing required key {}", command_, key));
        }
        if (auto repeated = arguments_.duplicate_within(key)) {
            return reject(key, fmt::format("duplicate field `{}`", *repeated));
        }
        try {
            if (!required && value->is_null()) return std::nullopt;
            return decode::read<T>(*value);
        } catch (const decode::Error& error) {
            return reject(key, error.what());
        }
    }

    std::nullopt_t reject(std::string_view key, std::string_view failure) {
        rejection_ = fmt::format("invalid args `{}` for command `{}`: {}", key, command_, failure);
        return std::nullopt;
    }

    std::string_view command_;
    const Arguments& arguments_;
    std::optional<std::string> rejection_;
};

// A command's arguments as one record with a field table (the table names the keys, in the order
// they are taken; optional members are optional arguments), or none when the request was rejected.
template <core::shared::WireRecord Args>
std::optional<Args> decode_arguments(Invocation& invocation) {
    static constexpr auto table = wire_table(std::type_identity<Args>{});
    ArgumentReader args(invocation);
    Args decoded{};
    std::apply([&](const auto&... fields) {
        auto take = [&](const auto& field) {
            using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
            if constexpr (core::shared::is_std_optional<Member>::value)
                decoded.*field.member = args.optional<typename Member::value_type>(field.name);
            else
                decoded.*field.member = args.required<Member>(field.name);
        };
        (take(fields), ...);
    }, table.fields);
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

// Answers a command's outcome: the value's compact JSON, the CommandError, or, when the value
// cannot be serialised, the serialiser's text as a rejection.
void answer_json(Invocation& invocation, error::CommandResult<nlohmann::ordered_json> outcome);

template <typename T>
void answer(Invocation& invocation, error::CommandResult<T> outcome) {
    if (!outcome) return answer_json(invocation, std::unexpected(std::move(outcome.error())));
    if constexpr (std::is_void_v<T>) {
        answer_json(invocation, nlohmann::ordered_json(nullptr));
    } else {
        nlohmann::ordered_json value;
        try {
            value = *outcome;
        } catch (const std::exception& failure) {
            invocation.reject(failure.what());
            return;
        }
        answer_json(invocation, std::move(value));
    }
}

// Runs `body` on the blocking pool, limited as `kind`, under the command's name and answers its outcome.
template <typename Body>
void answer_blocking(Invocation& invocation, runtime::BlockingKind kind, Body body) {
    const std::string operation(invocation.command());
    error::run_blocking(operation, kind, std::move(body), [invocation = std::move(invocation)](auto outcome) mutable {
        answer(invocation, std::move(outcome));
    });
}

template <typename Body>
void answer_blocking(Invocation& invocation, Body body) {
    answer_blocking(invocation, runtime::BlockingKind::General, std::move(body));
}

}  // namespace quillfern::app::commands
