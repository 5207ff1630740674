// Keys of the job settings object.
#pragma once

#include <string_view>

namespace jobs::keys {

// Each text is the exact key looked up in Job.Config, compared byte for byte, so changing a
// constant's value changes which setting a probe reads.
inline constexpr std::string_view kTimeoutMs = "timeoutMs";
// Read by applyBasicAuth; the header is set only when both are non-empty after trimming.
inline constexpr std::string_view kAuthUsername = "authUsername";
inline constexpr std::string_view kAuthPassword = "authPassword";
inline constexpr std::string_view kTcpHost = "tcpHost";
inline constexpr std::string_view kTcpPort = "tcpPort";
inline constexpr std::string_view kRabbitmqOverviewPath = "rabbitmqOverviewPath";
inline constexpr std::string_view kRabbitmqQueuesPath = "rabbitmqQueuesPath";
inline constexpr std::string_view kRabbitmqNodesPath = "rabbitmqNodesPath";
// Read by executeESJob. A missing or null key falls back to "/_cluster/health" or "/_nodes/stats",
// but an empty text is used as it is.
inline constexpr std::string_view kElasticsearchHealthPath = "elasticsearchHealthPath";
inline constexpr std::string_view kElasticsearchNodesPath = "elasticsearchNodesPath";
inline constexpr std::string_view kProcessMatchMode = "processMatchMode";
inline constexpr std::string_view kProcessMatchValue = "processMatchValue";
inline constexpr std::string_view kAgentKey = "agentKey";
inline constexpr std::string_view kJcmdPath = "jcmdPath";
inline constexpr std::string_view kJcmdCommands = "jcmdCommands";
inline constexpr std::string_view kJstatPath = "jstatPath";
inline constexpr std::string_view kJstatOptions = "jstatOptions";
inline constexpr std::string_view kLogFilePath = "logFilePath";
inline constexpr std::string_view kLogTailLines = "logTailLines";
inline constexpr std::string_view kLogKeyword = "logKeyword";

}  // namespace jobs::keys
