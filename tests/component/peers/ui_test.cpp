/*
 * Checks what ApiUI sends to the gate's display, what it remembers and how it behaves when the
 * display is slow, gone or used from several threads. Each screen call formats its texts, stores
 * them with the new state and posts a JSON body, and RefreshCurrentUI later rebuilds the body from
 * that stored state. A FakeDisplay records the requests so that bodies can be compared byte for
 * byte. The tests at the end cover the date format, the icon URLs and the fake display's own page.
 */
#include "peers/ui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/http.h"
#include "base/config.h"
#include "fake_display.h"
#include "peers/icons.h"
#include "lane.h"
#include "support/log_capture.h"

namespace zivarar::api {
namespace {

using namespace std::chrono_literals;
using sim::FakeDisplay;
using sim::Reply;

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display.Start();
    // The ads list starts empty, yet the bodies below carry a list with one empty string, because
    // the default ad is used and none is set.
    ui = std::make_unique<ApiUI>(display.url(), std::vector<std::string>{}, "1.30.0-staging-dateIn");
  }
  // Gives an empty string when no screen has arrived, so a comparison fails cleanly instead of
  // dereferencing nothing.
  std::string LastBody() {
    auto s = display.LastScreen();
    return s ? s->raw : "";
  }
  FakeDisplay display;
  std::unique_ptr<ApiUI> ui;
  testing::LogCapture logs;
};

// These keys are in every screen body. Keys are sorted by name, so a screen's own keys have to be
// merged in at their alphabetical places.
const char* kCommon = "\"ads_height\":0,\"ads_source\":[\"\"],\"ads_status\":false,\"ads_width\":0,\"mode\":\"light\"";

TEST_F(UiTest, ScreensSendExactBodiesToTheirPaths) {
  struct Case {
    const char* name;
    std::function<Error(ApiUI&)> send;
    const char* path;
    UiState state;
    std::string body;
  };
  // The cases cut this text before "mode" and insert their keys there, since custom_code, icon_url
  // and message sort between ads_width and mode.
  std::string c = kCommon;
  const Case cases[] = {
      {"standby", [](ApiUI& u) { return u.Standby(); }, "/standby", UiState::kStandby, "{" + c + "}"},
      {"wait", [](ApiUI& u) { return u.Wait("Mohon tunggu\nsebentar", "911"); }, "/wait", UiState::kWait,
       "{" + c.substr(0, c.find(",\"mode\"")) + ",\"custom_code\":\"911\",\"message\":\"Mohon tunggu\\nsebentar\"," +
           "\"mode\":\"light\"}"},
      {"alert escapes <>&",
       [](ApiUI& u) { return u.Alert("Saldo <kurang> & habis", "612", "http://h/icon-zivarar/a.svg?x=1&y=2"); },
       "/alert", UiState::kAlert,
       "{" + c.substr(0, c.find(",\"mode\"")) +
           ",\"custom_code\":\"612\",\"icon_url\":\"http://h/icon-zivarar/a.svg?x=1\\u0026y=2\","
           "\"message\":\"Saldo \\u003ckurang\\u003e \\u0026 habis\",\"mode\":\"light\"}"},
      {"payment formats times, empty on failure",
       [](ApiUI& u) {
         // The first time parses and becomes "31 Desember 2025 | 23:59:59". The second has the day
         // first, fails to parse and is sent as an empty string.
         return u.Payment("Bayar", "B 1234 CD", "2025-12-31 23:59:59", "31-12-2025 10:00:00", "1 jam 0 menit",
                          "Rp 5.000", "Rp 0", "QRDATA", "Scan QRIS", "Rp 5.000");
       },
       "/payment", UiState::kPayment,
       "{\"ads_height\":0,\"ads_source\":[\"\"],\"ads_status\":false,\"ads_width\":0,\"duration\":\"1 jam 0 menit\","
       "\"fine\":\"Rp 0\",\"license_plate\":\"B 1234 CD\",\"message\":\"Bayar\",\"mode\":\"light\",\"price\":\"Rp "
       "5.000\",\"qris\":\"QRDATA\",\"qris_message\":\"Scan QRIS\",\"time_in\":\"31 Desember 2025 | "
       "23:59:59\",\"time_out\":\"\",\"total_price\":\"Rp 5.000\"}"},
      {"gate in defaults", [](ApiUI& u) { return u.GateIn("", "", "", "", "", "", ""); }, "/gate_in",
       UiState::kGateIn,
       "{\"ads_height\":0,\"ads_source\":[\"\"],\"ads_status\":false,\"ads_width\":0,\"image_1\":\"...\","
       "\"image_2\":\"...\",\"image_3\":\"...\",\"license_plate\":\"      \",\"member_name\":\"\",\"message\":\"...\","
       "\"mode\":\"light\",\"time_in\":\"...\"}"},
      {"gate out defaults, bad date gives ...",
       [](ApiUI& u) {
         // Here a time that fails to parse is shown as "...", unlike on the payment screen. Empty
         // message and image texts also become "...", and an empty plate becomes six spaces, while
         // an empty prepaid balance stays empty.
         return u.GateOut("", "Budi", "", "", "2025-01-05 14:03:09.123", "kemarin", "Rp 3.000", "Rp 3.000",
                          "5 menit", "", "img2", "");
       },
       "/gate_out", UiState::kGateOut,
       "{\"ads_height\":0,\"ads_source\":[\"\"],\"ads_status\":false,\"ads_width\":0,\"duration\":\"5 menit\","
       "\"image_1\":\"...\",\"image_2\":\"img2\",\"image_3\":\"...\",\"license_plate\":\"      \","
       "\"member_name\":\"Budi\",\"message\":\"...\",\"mode\":\"light\",\"prepaid_balance\":\"\",\"price\":\"Rp "
       "3.000\",\"time_in\":\"05 Januari 2025 | 14:03:09\",\"time_out\":\"...\",\"total_price\":\"Rp 3.000\"}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Forgetting earlier requests makes the count of one below prove that a screen is sent exactly
    // once.
    display.ClearRequests();
    ASSERT_FALSE(tc.send(*ui)) << tc.name;
    auto reqs = display.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, tc.path);
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, tc.body);
    EXPECT_EQ(ui->state(), tc.state);
  }
  EXPECT_TRUE(logs.Has("Set Standby"));
  // The newline of the message is logged as "|", which keeps the entry on one line.
  EXPECT_TRUE(logs.Has("Wait success with message: Mohon tunggu|sebentar"));
  EXPECT_TRUE(logs.Has("Gate Out success"));
}

TEST_F(UiTest, CommonKeysFollowAdsAndMode) {
  auto now = Clock::now();
  ui->SetDefaultAds("http://ads/default.jpg");
  ui->SetAdsSource({"http://ads/a.jpg", "http://ads/b.jpg"});
  ui->SetAdsWindow(now - 1h, now + 1h);
  ui->SetAdsStatus(true);
  ui->SetAdsSize(640, 480);
  // The getter is asked while a body is built, so a change of mode shows on the next screen
  // without another setter call.
  ui->SetModeGetter([] { return std::string("dark"); });
  ASSERT_FALSE(ui->Standby());
  EXPECT_EQ(LastBody(),
            "{\"ads_height\":480,\"ads_source\":[\"http://ads/a.jpg\",\"http://ads/b.jpg\"],\"ads_status\":true,"
            "\"ads_width\":640,\"mode\":\"dark\"}");

  // Window edges: inside gives the list, a second after the end or before the start the default.
  EXPECT_EQ(ui->GetCurrentAdsAt(now + 1h).size(), 2u);
  EXPECT_EQ(ui->GetCurrentAdsAt(now + 1h + 1s), std::vector<std::string>{"http://ads/default.jpg"});
  EXPECT_EQ(ui->GetCurrentAdsAt(now - 1h - 1s), std::vector<std::string>{"http://ads/default.jpg"});
  // An empty list falls back to the default ad even inside the window.
  ui->SetAdsSource({});
  EXPECT_EQ(ui->GetCurrentAdsAt(now), std::vector<std::string>{"http://ads/default.jpg"});
}

TEST_F(UiTest, RefreshResendsTheRememberedScreenWithoutReformattingTimes) {
  ASSERT_FALSE(ui->Payment("Bayar", "B 1", "2025-01-05 14:03:09", "2025-01-05 15:00:00", "56 menit", "Rp 1",
                           "Rp 0", "Q", "QM", "Rp 1"));
  auto first = display.LastScreen();
  ASSERT_TRUE(first);
  // Changing the mode between the two sends shows which parts a refresh takes anew (the mode) and
  // which it replays (the texts).
  ui->SetModeGetter([] { return std::string("dark"); });
  display.ClearRequests();
  ui->RefreshCurrentUI();
  auto again = display.LastScreen();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, "payment");
  // The stored time is already formatted. Parsing it again would fail, and the payment screen
  // would then show an empty time.
  EXPECT_EQ(again->Text("time_in"), "05 Januari 2025 | 14:03:09");
  EXPECT_EQ(again->Text("time_out"), first->Text("time_out"));
  EXPECT_EQ(again->Text("mode"), "dark");
  EXPECT_EQ(again->Text("qris"), "Q");

  // Every kind replays its own remembered texts.
  ASSERT_FALSE(ui->Alert("Kartu\ntidak didukung", "310", "http://i/KartuTidakDidukung.svg"));
  display.ClearRequests();
  ui->RefreshCurrentUI();
  auto alert = display.LastScreen();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->kind, "alert");
  EXPECT_EQ(alert->Text("message"), "Kartu\ntidak didukung");
  EXPECT_EQ(alert->Text("icon_url"), "http://i/KartuTidakDidukung.svg");

  ASSERT_FALSE(ui->GateIn("Selamat Datang", "", "B 2", "bad", "", "", ""));
  // Memory keeps the empty text and the "..." is added when the body is built, so the refresh
  // below shows "..." again.
  EXPECT_EQ(ui->remembered().lastTimeIn, "");  // the formatted text, empty on failure
  EXPECT_EQ(ui->remembered().lastLP, "B 2");
  display.ClearRequests();
  ui->RefreshCurrentUI();
  ASSERT_TRUE(display.LastScreen());
  EXPECT_EQ(display.LastScreen()->Text("time_in"), "...");
}

// A screen that comes while a redisplay is being made and sent reaches the display after
// it, and stays the remembered one: the redisplay never lands over the newer screen.
TEST_F(UiTest, RedisplayNeverLandsOverANewerScreen) {
  ASSERT_FALSE(ui->Payment("Bayar", "B 1", "", "", "", "Rp 1", "Rp 0", "Q", "QM", "Rp 1"));
  display.ClearRequests();
  // The last value delays the reply by 300 ms, which gives the newer alert time to overtake the
  // redisplay if nothing held it back.
  display.Queue("POST", "/payment", Reply{200, "{}", "application/json", 300});
  std::thread newer;
  // The alert's own body asks for the mode too, from the second thread. The atomic counter lets
  // just the first call start a thread; assigning over a running std::thread would end the
  // process.
  std::atomic<int> calls{0};
  // The mode is read while the redisplay is built: the newer screen starts right then.
  ui->SetModeGetter([&] {
    if (calls++ == 0) newer = std::thread([&] { (void)ui->Alert("Baru", "111", ""); });
    return std::string("dark");
  });
  ui->RefreshCurrentUI();
  newer.join();
  auto screens = display.Screens();
  // Screens are listed as they arrived: the old payment first, then the alert, which stays as the
  // current state.
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].kind, "payment");
  EXPECT_EQ(screens[1].kind, "alert");
  EXPECT_EQ(screens[1].Text("message"), "Baru");
  EXPECT_EQ(ui->state(), UiState::kAlert);
  EXPECT_EQ(ui->remembered().lastMessage, "Baru");
}

TEST_F(UiTest, ShowQrisOnlyWhilePaymentScreenIsUp) {
  ASSERT_FALSE(ui->Alert("x", "1", ""));
  display.ClearRequests();
  // With an alert showing, the call is refused before any request, and the code is not stored
  // either.
  Error err = ui->ShowQRIS("Bayar", "B 1", "", "", "", "", "", "NEWQR", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "can not show QRIS now, QRIS will be shown the next payment ui");
  EXPECT_TRUE(logs.Has("Show QRIS failed, can not show QRIS now, QRIS will be shown the next payment ui"));
  EXPECT_EQ(display.Requests().size(), 0u);
  EXPECT_EQ(ui->remembered().lastQris, "");

  ASSERT_FALSE(ui->Payment("Bayar", "B 1", "", "", "", "", "", "", "", ""));
  // The preceding Payment call put the state at payment, so the QR text is now accepted and sent
  // as a full payment screen.
  ASSERT_FALSE(ui->ShowQRIS("Bayar", "B 1", "", "", "", "", "", "NEWQR", "", ""));
  ASSERT_TRUE(display.LastScreen());
  EXPECT_EQ(display.LastScreen()->kind, "payment");
  EXPECT_EQ(display.LastScreen()->Text("qris"), "NEWQR");
}

// Names are sorted and the version from the constructor follows last. The indicator is separate
// from the screens: it leaves the state at standby, so a refresh is not affected by it.
TEST_F(UiTest, IndicatorIsASortedFormWithVersion) {
  ASSERT_FALSE(ui->Indicator(true, false, false, true, true, false, true, false, true, false));
  auto ind = display.LastIndicator();
  ASSERT_TRUE(ind);
  EXPECT_EQ(ind->Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(ind->body,
            "button_1=true&button_2=false&limit_bottom=true&limit_top=false&loop_1=true&loop_2=false&network=true&"
            "payment_reader=false&printer=false&qr_reader=true&version=1.30.0-staging-dateIn");
  EXPECT_EQ(ui->state(), UiState::kStandby);
  EXPECT_FALSE(logs.Has("[UI"));  // the indicator logs nothing
}

// The HTTP status is not examined. Any reply means that the display was reached, and an error is
// returned only when the exchange itself fails.
TEST_F(UiTest, AnyAnswerCountsAsSuccess) {
  display.Queue("POST", "/alert", Reply{500, "boom"});
  EXPECT_FALSE(ui->Alert("a", "b", "c"));
  display.Queue("POST", "/restart-service", Reply{404, ""});
  EXPECT_FALSE(ui->RestartUIService());
  EXPECT_TRUE(logs.Has("Restart UI service success"));
  auto r = display.RequestsTo("/restart-service");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].body, "");
  EXPECT_EQ(r[0].Header("Content-Type"), "application/json");
}

// State and texts are kept even though the send fails, so a later refresh can show the screen once
// the display is back.
TEST_F(UiTest, DisplayDownFailsButRemembersTheScreen) {
  ui->SetBaseUrl("http://127.0.0.1:" + std::to_string(sim::FreePort()));
  Error err = ui->Wait("Mohon tunggu", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(ui->state(), UiState::kWait);
  EXPECT_EQ(ui->remembered().lastMessage, "Mohon tunggu");
  EXPECT_TRUE(logs.Has("Wait request body: {"));
  EXPECT_TRUE(logs.Has("Failed to send request: "));
  EXPECT_TRUE(ui->RestartUIService());
  EXPECT_TRUE(logs.Has("Restart UI service failed: "));
  EXPECT_TRUE(ui->Indicator(false, false, false, false, false, false, false, false, false, false));

  // A base URL that cannot form a request is refused before sending.
  ui->SetBaseUrl("http://127.0.0.1:1/bad path");
  // The space makes the URL invalid, so the failure comes while the request is created and has a
  // different log line than a failed send.
  EXPECT_TRUE(ui->Standby());
  EXPECT_TRUE(logs.Has("Failed to create request: "));
}

TEST_F(UiTest, HangingDisplayIsBoundedPerRequest) {
  ui->SetRequestTimeoutMs(300);
  // The reply takes 1500 ms against a limit of 300 ms. It is queued once, so the following request
  // gets the normal quick answer.
  display.Queue("POST", "/standby", Reply{200, "{}", "application/json", 1500});
  Error err = ui->Standby();
  ASSERT_TRUE(err);
  EXPECT_TRUE(logs.Has("Failed to send request: "));
  // The next request goes through normally.
  EXPECT_FALSE(ui->Standby());
}

// Each call stores three texts that end in the same digit, such as "m2", "c2" and "i2". Whichever
// thread finishes last, the digits must agree; a mix like "m2" with "c3" would mean that two calls
// interleaved while storing.
TEST_F(UiTest, ConcurrentScreensNeverMixRememberedFields) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([this, i] {
      for (int k = 0; k < 10; ++k) {
        std::string tag = std::to_string(i);
        (void)ui->Alert("m" + tag, "c" + tag, "i" + tag);
      }
    });
  }
  // Joining first ensures that no thread is still writing when the result is read.
  for (auto& t : ts) t.join();
  auto r = ui->remembered();
  EXPECT_EQ(r.lastMessage.substr(1), r.lastCustomCode.substr(1));
  EXPECT_EQ(r.lastMessage.substr(1), r.lastIconUrl.substr(1));
}

// Accepts an hour of one digit and a fraction of one to nine digits, which is cut off. Refused are
// impossible dates such as 29 February 2025, hour 24, a "T" separator, a zone letter, a dot
// without digits and empty text.
TEST(FormatDateToMonthName, Layouts) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: parse error
  };
  const Case cases[] = {
      {"2025-01-05 14:03:09.123", "05 Januari 2025 | 14:03:09"},
      {"2025-12-31 23:59:59", "31 Desember 2025 | 23:59:59"},
      {"2024-02-29 00:00:00.5", "29 Februari 2024 | 00:00:00"},
      {"2024-06-07 08:09:10.12", "07 Juni 2024 | 08:09:10"},
      {"2024-06-07 08:09:10.123456789", "07 Juni 2024 | 08:09:10"},
      {"2024-06-07 8:09:10", "07 Juni 2024 | 08:09:10"},
      {"2025-02-29 00:00:00", nullptr},
      {"31-12-2025 23:59:59", nullptr},
      {"2025-13-01 00:00:00", nullptr},
      {"2025-01-05T14:03:09", nullptr},
      {"2025-01-05 24:00:00", nullptr},
      {"2025-01-05 14:03:09Z", nullptr},
      {"2025-01-05 14:03:09.", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = FormatDateToMonthName(c.in);
    // A null expectation stands for a parse error, which keeps it distinct from an expected empty
    // text.
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace zivarar::api

namespace zivarar::api {
namespace {

TEST(Icons, UrlsComeFromTheCloudBaseUrl) {
  config::Config cfg;
  cfg.BaseUrl = "http://127.0.0.1:9";
  // Fills global icon URLs from the configuration, so they must not be read before this call.
  icons::InitIcons(cfg);
  EXPECT_EQ(icons::iconBaseUrl, "http://127.0.0.1:9/icon-zivarar/");
  // The variable name and the file name need not match: this file name has "LokasiParkir" added.
  EXPECT_EQ(icons::KendaraanLainTelahMasuk, "http://127.0.0.1:9/icon-zivarar/KendaraanLainTelahMasukLokasiParkir.svg");
  EXPECT_EQ(icons::TempelKartuAtauScanTiket, "http://127.0.0.1:9/icon-zivarar/TempelKartuScanTiket.svg");
  EXPECT_EQ(icons::Alert, "http://127.0.0.1:9/icon-zivarar/alert.svg");
  // Adding or removing an icon changes this count, so the number must be updated along with the
  // table.
  EXPECT_EQ(icons::IconTable().size(), 32u);
  // The lookup runs in reverse, from a full URL to the icon's name, and gives an empty string for
  // a URL that is not in the table.
  EXPECT_EQ(icons::IconNameOfUrl(icons::GagalCetakStrukOut), "GagalCetakStrukOut");
  EXPECT_EQ(icons::IconNameOfUrl("http://x/unknown.svg"), "");
}

TEST(FakeDisplayPage, ShowsTheCurrentScreenAndIndicatorsEscaped) {
  sim::FakeDisplay display;
  display.Start();
  ApiUI ui(display.url(), {}, "1.30.0-staging-dateIn");
  ASSERT_FALSE(ui.Alert("Saldo <b>tidak</b> cukup\nSisa Rp 0", "612", "http://h/icon-zivarar/SaldoTidakCukup.svg"));
  ASSERT_FALSE(ui.Indicator(true, false, false, true, true, false, true, false, true, false));
  std::string page = display.ScreenPage();
  // Markup in the message is escaped while its newline becomes a real <br>. Escaping has to come
  // first, or the <br> would be escaped as well.
  EXPECT_NE(page.find("Saldo &lt;b&gt;tidak&lt;/b&gt; cukup<br>Sisa Rp 0"), std::string::npos);
  EXPECT_EQ(page.find("<b>tidak</b>"), std::string::npos);
  EXPECT_NE(page.find("612"), std::string::npos);
  EXPECT_NE(page.find("SaldoTidakCukup"), std::string::npos);
  // The class tells lit indicators from dark ones: loop_1 was sent as true and loop_2 as false.
  EXPECT_NE(page.find("<span class=\"on\">loop_1</span>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"off\">loop_2</span>"), std::string::npos);
  // The page is served over HTTP too.
  HttpRequest req;
  // ScreenPage was called directly above; this fetch goes through the display's server and must
  // show the same icon name.
  req.url = display.PageUrl();
  req.timeout_ms = 5000;
  auto resp = HttpDo(req);
  ASSERT_TRUE(resp.ok());
  EXPECT_NE(resp->body.find("SaldoTidakCukup"), std::string::npos);
}

}  // namespace
}  // namespace zivarar::api
