// GET /metrics through the route table: the exposition's content type, the token, and
// a server whose metrics slot is empty.
#include <gtest/gtest.h>

#include "net/command_server.h"
#include "base/metrics.h"

namespace zivarar::api {
namespace {

// One server goes through three stages whose order matters, because each setter changes it for the
// rest of the test: no metrics callback gives 503, a callback without a token serves anyone, and
// once the token is set the same request needs it.
TEST(CommandRoutes, MetricsServeTheTextFormatBehindTheToken) {
  ApiServer s;
  const auto get = [&s](const std::string& method, const std::string& path, const std::string& auth) {
    return s.Handle(CommandRequest{method, path, "", auth, "", ""});
  };
  EXPECT_EQ(get("GET", "/metrics", "").status, 503);  // nothing to show yet

  int scrapes = 0;
  s.OnMetrics([&] {
    ++scrapes;
    return std::string("# HELP t_total T.\n# TYPE t_total counter\nt_total 1\n");
  });
  CommandReply open = get("GET", "/Metrics/", "");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.contentType, metrics::kContentType);
  EXPECT_EQ(open.body, "# HELP t_total T.\n# TYPE t_total counter\nt_total 1\n");
  EXPECT_EQ(get("POST", "/metrics", "").status, 405);

  s.SetCommandToken("tok-9");
  // The scheme word matches in either case and spaces around the token are dropped, but the right
  // token under Basic is still refused.
  struct Case {
    const char* auth;
    int status;
  } cases[] = {{"", 401}, {"Bearer tok-8", 401}, {"Basic tok-9", 401}, {"Bearer tok-9", 200}, {"bearer  tok-9 ", 200}};
  // The open request above already ran the callback, so only the difference counts: two rows
  // expect 200, hence 2.
  const int before = scrapes;
  for (const Case& c : cases) {
    CommandReply r = get("GET", "/metrics", c.auth);
    EXPECT_EQ(r.status, c.status) << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r.contentType, "") << "a refusal is JSON";
      EXPECT_EQ(r.body.find("t_total"), std::string::npos);
    }
  }
  EXPECT_EQ(scrapes - before, 2) << "only the authorized requests were rendered";
}

}  // namespace
}  // namespace zivarar::api
