#include "core/ws/envelope.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace hub::ws {
namespace {

TEST(ErrorCode, NamesInWireOrder) {
  const std::string_view names[] = {
      "INVALID_TOKEN",
      "INVALID_CODE",
      "DEVICE_NOT_FOUND",
      "PRINTER_OFFLINE",
      "USB_DRIVER_WINUSB_REQUIRED",
      "PRINT_FAILED",
      "DISCOVERY_FAILED",
      "BAD_REQUEST",
      "INTERNAL",
      "DOC_TOO_LARGE",
      "DOC_PRINTER_KIND_MISMATCH",
      "DOC_INVALID_PDF",
      "DOC_ENGINE_MISSING",
      "SCALE_TIMEOUT",
      "SCALE_BUSY",
  };
  ASSERT_EQ(std::size(names), kErrorCodeCount);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(error_code_name(static_cast<ErrorCode>(i)), names[i]) << i;
  }
  EXPECT_EQ(error_code_name(ErrorCode::DocInvalidPdf), "DOC_INVALID_PDF");
  EXPECT_EQ(error_code_name(ErrorCode::ScaleBusy), "SCALE_BUSY");
}

TEST(Replies, SuccessCarriesDataOnlyAndFailureErrorOnly) {
  const Response ok = ws_reply_ok("req-1", nlohmann::json{{"job_id", "j"}});
  EXPECT_EQ(ok.id, "req-1");
  EXPECT_TRUE(ok.ok);
  ASSERT_TRUE(ok.data.has_value());
  EXPECT_EQ(*ok.data, (nlohmann::json{{"job_id", "j"}}));
  EXPECT_FALSE(ok.error.has_value());

  // A null value is still data of a successful reply.
  const Response null_data = ws_reply_ok("", nullptr);
  ASSERT_TRUE(null_data.data.has_value());
  EXPECT_TRUE(null_data.data->is_null());

  const Response built = ws_reply_error("req-2", ErrorCode::DeviceNotFound, "未找到打印机: p1");
  EXPECT_EQ(built.id, "req-2");
  EXPECT_FALSE(built.ok);
  EXPECT_FALSE(built.data.has_value());
  ASSERT_TRUE(built.error.has_value());
  EXPECT_EQ(built.error->code, ErrorCode::DeviceNotFound);
  EXPECT_EQ(built.error->message, "未找到打印机: p1");

  const Response fixed = ws_reply_error_text("", ErrorCode::BadRequest, "device_id 必填");
  EXPECT_EQ(fixed.id, "");
  EXPECT_FALSE(fixed.ok);
  EXPECT_FALSE(fixed.data.has_value());
  EXPECT_EQ(fixed.error, (ErrorBody{ErrorCode::BadRequest, "device_id 必填"}));
}

TEST(ResponseJson, IdOkThenDataOrErrorDataSortedAtEveryDepth) {
  const auto data = nlohmann::json::parse(
      R"({"zeta":1,"alpha":{"y":[{"b":2.5,"a":null}],"x":true},"Beta":12.0,"n":-3})");
  struct Case {
    Response response;
    std::string json;
  };
  const Case cases[] = {
      {ws_reply_ok("r1", data),
       R"({"id":"r1","ok":true,"data":{"Beta":12.0,"alpha":{"x":true,"y":[{"a":null,"b":2.5}]},"n":-3,"zeta":1}})"},
      {ws_reply_ok("r2", nlohmann::json{{"w", static_cast<double>(2.3f)},
                                        {"nan", std::numeric_limits<double>::quiet_NaN()}}),
       R"({"id":"r2","ok":true,"data":{"nan":null,"w":2.299999952316284}})"},
      {ws_reply_ok("r3", nlohmann::json::object()), R"({"id":"r3","ok":true,"data":{}})"},
      {ws_reply_ok("r4", nullptr), R"({"id":"r4","ok":true,"data":null})"},
      {ws_reply_error_text("", ErrorCode::BadRequest,
                           "JSON 解析失败: expected value at line 1 column 1"),
       R"({"id":"","ok":false,"error":{"code":"BAD_REQUEST","message":"JSON 解析失败: expected value at line 1 column 1"}})"},
      {ws_reply_error("q\"\\\x01", ErrorCode::ScaleBusy, "串口\n被占用"),
       R"({"id":"q\"\\\u0001","ok":false,"error":{"code":"SCALE_BUSY","message":"串口\n被占用"}})"},
      // Neither part present: neither key written.
      {Response{"r5", true, std::nullopt, std::nullopt}, R"({"id":"r5","ok":true})"},
      // Data already written goes out as it stands, in the place of data.
      {ws_reply_ok_text("r6", R"({"b":[1,"é"],"a":null})"),
       R"({"id":"r6","ok":true,"data":{"b":[1,"é"],"a":null}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_response(c.response), c.json);
}

}  // namespace
}  // namespace hub::ws
