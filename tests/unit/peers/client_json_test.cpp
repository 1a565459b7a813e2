// The cloud and bridge replies' decoding refuses a document nested too deep.
#include <gtest/gtest.h>

#include <string>

#include "peers/client.h"

namespace zivarar {
namespace {

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A cloud reply nested 100,000 deep once overflowed the stack in the copy of its data.
TEST(ParseJson, DeepCloudRepliesAreRefusedAsMalformed) {
  auto r = api::DecodeResponse("{\"code\":200,\"data\":{\"x\":" + Nested(100000) + "}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid character in response: JSON nested deeper than 64 levels");
  EXPECT_FALSE(api::DecodeBridgeReply(Nested(100000)).ok());
  EXPECT_TRUE(api::DecodeResponse("{\"code\":200,\"data\":{\"x\":" + Nested(10) + "}}").ok());
  EXPECT_FALSE(api::DecodeResponse(std::string(1 << 20, '\xff')).ok());
}

}  // namespace
}  // namespace zivarar
