// What the gateway probe (gateway_probe_main.cpp) and its tests share: the
// settings that steer it and the texts its two processes exchange.
#pragma once

namespace gateway_probe {

// Settings (the elevated child reads them through the helper's settings).
constexpr const char* kJournalFolder = "gateway_probe.journal_folder";  // ui.jsonl, child.jsonl
constexpr const char* kUserGuid = "gateway_probe.user_guid";            // the UI process's signed-in user
constexpr const char* kCloser = "gateway_probe.closer";                 // "ui" (default) or "child"
constexpr const char* kMode = "gateway_probe.mode";                     // "road" (default) or "launch"
// What the request to the helper names instead of the gateway's own.
constexpr const char* kRequestPath = "gateway_probe.request_path";
constexpr const char* kRequestArgument = "gateway_probe.request_argument";
constexpr const char* kExtraArgument = "gateway_probe.extra_argument";

// The page message the UI process forwards (a row the child handles) and
// what the child answers for the page; the data carries XML's specials.
constexpr const char* kPageMessage = "surveyContinueButtonClicked";
constexpr const char* kPageData = "{\"q1\":\"<a & b>\",\"q2\":\"]]> 'x' \\\"y\\\"\",\"q3\":\"\xC3\xA9\r\n\t\"}";
constexpr const char* kAnswerMessage = "pageMessageSeen";
// The analytics event the child sends on the page message.
constexpr const char* kChildEvent = "gateway-probe-page-message";
// The records' error texts, and the proxy pair.
constexpr const char* kUiErrorText = "P<&>";
constexpr const char* kChildErrorText = "P\"'7";
constexpr const char* kProxyUser = "proxy <user>";
constexpr const char* kProxyPassword = "pa&ss<wo>rd\"";

}  // namespace gateway_probe
