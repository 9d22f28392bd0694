#pragma once
// The fixed texts of the cloud REST and storage requests: error prefixes and headers.
#include <cstddef>
#include <string_view>

namespace hub::cloud {

// A request that got no reply head.
inline constexpr std::string_view kHttpRequestFailed = "HTTP 请求失败: ";
// A reply body that could not be read.
inline constexpr std::string_view kReadReplyFailed = "读取响应失败: ";
// A 2xx reply whose body is not JSON.
inline constexpr std::string_view kReplyJsonFailed = "响应 JSON 解析失败: ";
// "Supabase {status}: {excerpt}".
inline constexpr std::string_view kSupabaseStatus = "Supabase ";
// An upload that got no reply head.
inline constexpr std::string_view kUploadFailed = "上传失败：";
// "上传失败（{status}）：{excerpt}".
inline constexpr std::string_view kUploadStatusOpen = "上传失败（";
inline constexpr std::string_view kUploadStatusClose = "）：";

inline constexpr std::string_view kRestPath = "/rest/v1/";
inline constexpr std::string_view kStoragePath = "/storage/v1/object/crate-scope/";
inline constexpr std::string_view kOnConflict = "?on_conflict=";
inline constexpr std::string_view kPreferRepresentation = "return=representation";
inline constexpr std::string_view kPreferMergeUpsert =
    "resolution=merge-duplicates,return=representation";

// How many characters of a reply body an error carries.
inline constexpr std::size_t kRestExcerptChars = 300;
inline constexpr std::size_t kUploadExcerptChars = 200;

}  // namespace hub::cloud
