/*
 * Sorts each cloud request by operation and result, counts and times it, and renders the totals
 * for a metrics registry. RecordCloudRequest is the way in: it derives the operation from the URL
 * and the result from the reply, then updates counters, a histogram and, for refusals, a lock-free
 * table by code. RegisterCloudMetrics adds collectors that read the same process-wide object, so
 * counts made before registration are included. The display's last known state is kept apart in
 * one atomic.
 */
#include "net/cloud_metrics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zivarar::api {

namespace {

// Enum values serve directly as array and label indexes, so kCount has to stay last and the values
// before it have to run from 0 without gaps.
constexpr size_t kOps = static_cast<size_t>(CloudOp::kCount);
constexpr size_t kResults = static_cast<size_t>(CloudResult::kCount);

struct OpPath {
  CloudOp op;
  const char* path;
};
// Matched against the end of the request path, so a base URL with a path of its own
// still matches.
constexpr OpPath kOpPaths[] = {
    {CloudOp::kLogin, "/api/v1/login"},
    {CloudOp::kGateList, "/api/v2/gate/list"},
    {CloudOp::kCheckLprIn, "/api/v2/gate/in/check-lpr"},
    {CloudOp::kCheckLprOut, "/api/v2/gate/out/check-lpr"},
    {CloudOp::kGateIn, "/api/v2/gate/in"},
    {CloudOp::kDeleteTransaction, "/api/v2/gate/delete-transaction"},
    {CloudOp::kCheckParkingRates, "/api/v2/check-parking-rates"},
    {CloudOp::kGateOut, "/api/v2/gate/out"},
    {CloudOp::kGenerateQris, "/api/v2/gate/generate-qris"},
    {CloudOp::kCheckXenditStatus, "/api/v2/gate/check-xendit-status"},
    {CloudOp::kAskHelp, "/api/v2/gate/ask-help"},
    {CloudOp::kMemberNotification, "/api/v2/trigger-member-notification"},
    {CloudOp::kGateResponse, "/api/v2/gate/in/response"},
    {CloudOp::kGateResponse, "/api/v2/gate/out/response"},
    {CloudOp::kTracking, "/api/v2/gate/log/tracking"},
};

// Refusals by operation and code: a small open-addressed table filled without locks.
// A pair takes a slot once and keeps it; when every slot is taken further pairs count
// under code "other", so the label set stays bounded whatever the backend sends.
struct RefusalTable {
  static constexpr size_t kSlots = 128;
  struct Slot {
    std::atomic<uint32_t> key{0};  // (op << 16 | code) + 1; 0: free
    std::atomic<uint64_t> count{0};
  };
  std::array<Slot, kSlots> slots;
  std::array<std::atomic<uint64_t>, kOps> other{};

  // Lock-free and callable from several threads at once. Keys are never removed, so a search can
  // end at the first free slot: the pair cannot sit further on.
  void Count(CloudOp op, int code) {
    // A code wider than 16 bits would spill into the operation's bits of the key.
    if (code < 0 || code > 0xffff) {
      other[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The added 1 keeps operation 0 with code 0 apart from a free slot. Operation 2 with code 404
    // gives 131072 + 404 + 1 = 131477.
    const uint32_t key = ((static_cast<uint32_t>(op) << 16) | static_cast<uint32_t>(code)) + 1;
    // Key 131477 starts at slot 5. The operation sits above the bits that pick the slot, so one
    // code under two operations starts at the same place and the later pair moves on to the next
    // free slot.
    size_t i = (key * 2654435761u) % kSlots;
    for (size_t n = 0; n < kSlots; ++n, i = (i + 1) % kSlots) {
      uint32_t cur = slots[i].key.load(std::memory_order_acquire);
      // If another thread takes the slot first, the failed exchange loads that thread's key into
      // cur. The same pair is then counted here, and a different one sends the search onward.
      if (cur == 0 && slots[i].key.compare_exchange_strong(cur, key, std::memory_order_acq_rel)) cur = key;
      if (cur == key) {
        slots[i].count.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    other[static_cast<size_t>(op)].fetch_add(1, std::memory_order_relaxed);
  }
};

// Declared ahead of their definitions because the member initialisers of CloudMetrics call them.
std::vector<std::string> OpNames();
std::vector<std::string> ResultNames();

// Counted from the first request (the login at start-up), before any registry shows them.
struct CloudMetrics {
  metrics::CounterFamily requests{{"operation", "result"}, {OpNames(), ResultNames()}};
  metrics::HistogramFamily duration{{"operation"}, {OpNames()}, metrics::LatencyBuckets()};
  RefusalTable refusals;
};

CloudMetrics& Cloud() {
  static CloudMetrics* m = new CloudMetrics();  // counted from threads that may outlive main
  return *m;
}

// -1 until the first NoteDisplayAnswer, then 1 or 0.
std::atomic<int> g_displayUp{-1};

// Names are listed in enum order, so the position passed to At picks the matching label.
// ResultNames relies on the same rule.
std::vector<std::string> OpNames() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kOps; ++i) out.emplace_back(CloudOpName(static_cast<CloudOp>(i)));
  return out;
}

std::vector<std::string> ResultNames() {
  std::vector<std::string> out;
  for (size_t i = 0; i < kResults; ++i) out.emplace_back(CloudResultName(static_cast<CloudResult>(i)));
  return out;
}

// Finds the top-level "code" member of a reply (any letter case, as the decoder reads
// it) and stops there: the rest of a large reply is not parsed.
class CodeFinder : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<int64_t> code;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t v) override { return Number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    // A value too large for int64_t becomes -1, which lies outside 200 to 299 and so counts as a
    // refusal.
    return Number(v > static_cast<number_unsigned_t>(INT64_MAX) ? -1 : static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool string(string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool start_object(std::size_t) override {
    ++depth_;
    // Cleared so that a number inside an object held by "code" is not taken for the code itself.
    // start_array does the same for lists.
    wantCode_ = false;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    wantCode_ = false;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Depth 1 means a key of the outermost object. The length test comes first because std::equal
    // would read past "code" on a longer key.
    wantCode_ = depth_ == 1 && k.size() == 4 &&
                std::equal(k.begin(), k.end(), "code", [](char a, char b) {
                  return std::tolower(static_cast<unsigned char>(a)) == b;
                });
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A "code" that is not a number is passed over and parsing goes on, so a later numeric "code" at
  // the top level can still be found.
  bool Value() {
    wantCode_ = false;
    return true;
  }
  // Returning false is how a SAX handler ends parsing, so the first numeric top-level "code" wins.
  bool Number(int64_t v) {
    if (!wantCode_) return true;
    code = v;
    return false;  // found: stop parsing
  }
  int depth_ = 0;
  bool wantCode_ = false;
};

// Empty when the body is not JSON or has no numeric top-level code. The parser's result is ignored
// because it is false both for bad input and after a successful find; a code read before the body
// breaks off still counts.
std::optional<int64_t> ReplyCode(const std::string& body) {
  CodeFinder f;
  try {
    nlohmann::json::sax_parse(body, &f, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
  }
  return f.code;
}

}  // namespace

// These texts are the operation label values, so changing one changes the exported series. kOther
// and kCount both fall through to "other".
const char* CloudOpName(CloudOp op) {
  switch (op) {
    case CloudOp::kLogin: return "login";
    case CloudOp::kGateList: return "gate_list";
    case CloudOp::kCheckLprIn: return "check_lpr_in";
    case CloudOp::kCheckLprOut: return "check_lpr_out";
    case CloudOp::kGateIn: return "gate_in";
    case CloudOp::kDeleteTransaction: return "delete_transaction";
    case CloudOp::kCheckParkingRates: return "check_parking_rates";
    case CloudOp::kGateOut: return "gate_out";
    case CloudOp::kGenerateQris: return "generate_qris";
    case CloudOp::kCheckXenditStatus: return "check_xendit_status";
    case CloudOp::kAskHelp: return "ask_help";
    case CloudOp::kMemberNotification: return "member_notification";
    case CloudOp::kGateResponse: return "gate_response";
    case CloudOp::kTracking: return "tracking";
    case CloudOp::kOther: break;
    case CloudOp::kCount: break;
  }
  return "other";
}

const char* CloudResultName(CloudResult r) {
  switch (r) {
    case CloudResult::kOk: return "ok";
    case CloudResult::kRefused: return "refused";
    case CloudResult::kTimeout: return "timeout";
    case CloudResult::kTransportError: return "transport_error";
    case CloudResult::kCount: break;
  }
  return "other";
}

// Reduces the URL to its bare path before matching: "/base/api/v2/gate/in/?id=1" becomes
// "/base/api/v2/gate/in" and yields kGateIn. A URL with nothing after the host leaves an empty
// path and yields kOther.
CloudOp CloudOpOf(std::string_view url) {
  std::string_view path = url;
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    const size_t slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // The query has to go before the trailing slashes, which are only at the end once it is cut off.
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // No listed path is the ending of another, so the order of the table does not affect the result.
  for (const OpPath& p : kOpPaths) {
    const std::string_view want(p.path);
    if (path.size() >= want.size() && path.substr(path.size() - want.size()) == want) return p.op;
  }
  return CloudOp::kOther;
}

// A reply is ok only if the HTTP status and the body's code, when there is one, both lie in 200 to
// 299. Status 200 with code 401 is therefore a refusal.
CloudOutcome ClassifyCloudReply(const Result<HttpResponse>& reply) {
  if (!reply.ok()) {
    // Timeouts are recognised by the error's wording alone, so a change to that text would move
    // them to kTransportError.
    const bool timedOut = reply.error().text().find("timed out") != std::string::npos;
    return {timedOut ? CloudResult::kTimeout : CloudResult::kTransportError, 0};
  }
  const long status = reply->status;
  const std::optional<int64_t> code = ReplyCode(reply->body);
  const bool statusOk = status >= 200 && status <= 299;
  const bool codeOk = !code || (*code >= 200 && *code <= 299);
  if (statusOk && codeOk) return {CloudResult::kOk, 0};
  // The body's code is preferred if it is itself a refusal: status 500 with code 404 shows 404,
  // but status 500 with code 200 shows 500.
  const int64_t shown = code && !codeOk ? *code : status;
  // Clamped before narrowing to int. Negative codes become -1, which Count files under "other";
  // 70000 becomes 65535.
  return {CloudResult::kRefused, static_cast<int>(std::clamp<int64_t>(shown, -1, 0xffff))};
}

void RecordCloudRequest(std::string_view url, const Result<HttpResponse>& reply,
                        std::chrono::steady_clock::duration took) {
  CloudMetrics& m = Cloud();
  const CloudOp op = CloudOpOf(url);
  const CloudOutcome o = ClassifyCloudReply(reply);
  m.requests.At(static_cast<size_t>(op), static_cast<size_t>(o.result)).Inc();
  m.duration.At(static_cast<size_t>(op)).ObserveDuration(took);
  if (o.result == CloudResult::kRefused) m.refusals.Count(op, o.code);
}

void NoteDisplayAnswer(bool answered) { g_displayUp.store(answered ? 1 : 0, std::memory_order_relaxed); }

int DisplayUp() { return g_displayUp.load(std::memory_order_relaxed); }

// The collectors keep references into the object from Cloud(), which stay valid because it is
// never freed.
void RegisterCloudMetrics(metrics::Registry& r) {
  CloudMetrics& m = Cloud();
  r.AddCollector([&m](metrics::Exposition& e) {
    metrics::RenderFamily(e, "zivarar_cloud_requests_total",
                          "Cloud backend requests by operation and result (ok, refused, timeout, transport_error).",
                          m.requests);
    metrics::RenderFamily(e, "zivarar_cloud_request_duration_seconds",
                          "Time from sending a cloud request to its answer or failure.", m.duration);
  });
  RefusalTable* t = &m.refusals;
  r.AddCollector([t](metrics::Exposition& e) {
    const char* name = "zivarar_cloud_refusals_total";
    e.Header(name, "Cloud requests refused, by operation and the backend's code (HTTP status when none).",
             "counter");
    struct Row {
      uint32_t key;
      uint64_t count;
    };
    std::vector<Row> rows;
    for (const auto& s : t->slots) {
      const uint32_t key = s.key.load(std::memory_order_acquire);
      // Subtracting 1 undoes the offset added in Count. A slot claimed a moment ago may still show
      // a count of 0.
      if (key != 0) rows.push_back({key - 1, s.count.load(std::memory_order_relaxed)});
    }
    // The operation is in the high bits, so rows come out by operation and then by code, whatever
    // slots they landed in.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
    for (const Row& row : rows) {
      const std::string code = std::to_string(row.key & 0xffff);
      e.SampleInt(name, {{"operation", CloudOpName(static_cast<CloudOp>(row.key >> 16))}, {"code", code}},
                  row.count);
    }
    for (size_t op = 0; op < kOps; ++op) {
      const uint64_t n = t->other[op].load(std::memory_order_relaxed);
      // Written only once something has been counted there, so unused "other" rows do not appear.
      if (n != 0) e.SampleInt(name, {{"operation", CloudOpName(static_cast<CloudOp>(op))}, {"code", "other"}}, n);
    }
  });
}

}  // namespace zivarar::api
