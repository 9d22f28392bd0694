/*
 * Declares the handlers behind the page's scale commands, which all take the services and an
 * argument list and give back a value or an error text. The ones that await take their arguments
 * by value, because a reference could dangle while the coroutine is suspended. `s` stays a
 * reference and must outlive the call.
 */
#pragma once
// Bodies of the scale commands: the configured scales, discovery, presets, one-shot reads and
// the live previews.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "app/commands/ui_args.hpp"
#include "app/commands/ui_call.hpp"

namespace hub::commands {

// The reply of `scale_test_read` and `start_scale_preview` when no configured entry has the given
// id.
inline constexpr std::string_view kScaleNotConfiguredText = "找不到这台电子秤，请先添加这台秤";
// Bounds the engine's one-shot reads behind the test and probe commands; `read_scale_weight` does
// not use it.
inline constexpr std::chrono::milliseconds kScaleReadLimit = std::chrono::seconds(5);

UiReply list_configured_scales(UiServices& s, const std::vector<ArgValue>& args);
UiReply discover_scales(UiServices& s, const std::vector<ArgValue>& args);
UiReply list_scale_presets(UiServices& s, const std::vector<ArgValue>& args);
UiReply register_scale(UiServices& s, const std::vector<ArgValue>& args);
UiReply remove_scale(UiServices& s, const std::vector<ArgValue>& args);
UiReply set_default_scale(UiServices& s, const std::vector<ArgValue>& args);
UiReply read_scale_weight(UiServices& s, const std::vector<ArgValue>& args);
UiReply stop_scale_preview(UiServices& s, const std::vector<ArgValue>& args);
boost::asio::awaitable<UiReply> scale_test_read(UiServices& s, std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> scale_probe_read(UiServices& s, std::vector<ArgValue> args);
boost::asio::awaitable<UiReply> start_scale_preview(UiServices& s, std::vector<ArgValue> args);

}  // namespace hub::commands
