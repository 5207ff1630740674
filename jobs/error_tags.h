// Machine-readable failure tags of the check results.
#pragma once

#include <string_view>

namespace jobs::tags {

// Each value is copied verbatim into ResultPayload.ErrorTag by failed(), so changing a text
// changes what readers of the results match on.
inline constexpr std::string_view kHttpCheckFailed = "HTTP_CHECK_FAILED";
inline constexpr std::string_view kTcpConfigInvalid = "TCP_CONFIG_INVALID";
inline constexpr std::string_view kTcpConnectFailed = "TCP_CONNECT_FAILED";
inline constexpr std::string_view kRedisConnectFailed = "REDIS_CONNECT_FAILED";
inline constexpr std::string_view kRedisAuthFailed = "REDIS_AUTH_FAILED";
inline constexpr std::string_view kRedisPingFailed = "REDIS_PING_FAILED";
inline constexpr std::string_view kRedisInfoFailed = "REDIS_INFO_FAILED";
inline constexpr std::string_view kRabbitmqRequestFailed = "RABBITMQ_REQUEST_FAILED";
// executeESJob gives ES_REQUEST_FAILED for either failed fetch, and ES_CLUSTER_UNHEALTHY when the
// health status is neither "green" nor "yellow".
inline constexpr std::string_view kEsRequestFailed = "ES_REQUEST_FAILED";
inline constexpr std::string_view kEsClusterUnhealthy = "ES_CLUSTER_UNHEALTHY";
inline constexpr std::string_view kJavaConfigInvalid = "JAVA_CONFIG_INVALID";
inline constexpr std::string_view kProcessDiscoveryFailed = "PROCESS_DISCOVERY_FAILED";
inline constexpr std::string_view kJavaProcessNotFound = "JAVA_PROCESS_NOT_FOUND";

}  // namespace jobs::tags
