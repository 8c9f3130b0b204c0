/*
 * Tests parse_coordinator_message, which reads one text frame into one of the CoordinatorMessage
 * variants, and describe_coordinator_message, which renders a variant as debug text. A frame is
 * either an object with a `type` tag anywhere among its members, or an array whose first element
 * is the tag and whose other elements are the fields in declaration order. Each table case gives
 * either the message expected or the exact one-line error text, and check() compares whichever one
 * is set. Errors met while scanning carry a line and column; errors found when a variant's fields
 * are gathered carry none.
 */
#include "node/src/ws_client/protocol/coordinator_message.h"

#include <gtest/gtest.h>

namespace velloc::node {
namespace {

using namespace std::string_literals;

// The tag list quoted in every unknown-variant error, in this order. Adding or reordering a
// variant changes every such expected text.
constexpr const char* kTagList =
    "one of `challenge`, `registered`, `registration_rejected`, `inference_request`, "
    "`cancel_job`, `start_rpc_worker`, `start_distributed_serve`, `stop_distributed`";

// Arrays nested `depth` deep as the value of an ignored member.
std::string with_nested_extra(int depth) {
  // Depth 2 gives `{"type":"cancel_job","job_id":"j","extra":[[]]}`. The prefix before the
  // brackets is 42 bytes long. With depth 127, the 127th `[` sits at column 42 + 127 = 169, which
  // is where the recursion error is reported.
  return R"({"type":"cancel_job","job_id":"j","extra":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}";
}

// One table row, used by both the object and the array tests.
struct Case {
  const char* name;
  std::string frame;
  // When message is set, parsing must succeed and error stays empty. When it is nullopt, parsing
  // must fail with exactly error as its one-line text.
  std::optional<CoordinatorMessage> message;  // expected message, or else
  std::string error;                          // the expected error text
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  // The whole frame is parsed, so trailing text counts as an error just as a bad field does.
  const Result<CoordinatorMessage> r = parse_coordinator_message(c.frame);
  if (c.message) {
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(*r, *c.message) << describe_coordinator_message(*r);
  } else {
    ASSERT_FALSE(r.ok()) << describe_coordinator_message(*r);
    EXPECT_EQ(r.error().one_line(), c.error);
  }
}

// Successes show that the tag may come before, between or after the fields. Unknown keys of any
// shape are skipped, even when repeated. A null endpoint equals a missing one. Escapes in keys and
// in the tag value are decoded before matching. Whitespace, including a trailing CR LF, is allowed
// around tokens. Port 0 is accepted here even though parse_target refuses it.
TEST(CoordinatorMessageTest, ObjectForm) {
  // Order of errors, from the cases below. Syntax errors inside the object beat field errors, so a
  // later syntax error wins over an earlier mistyped value. An unknown or non-string tag is
  // reported at once, without reading into its value. Field errors beat trailing text. Among field
  // errors, the first bad value in document order wins, even ahead of the tag, and a duplicate key
  // wins over its own bad value. A number with a fraction, an exponent, a minus zero, or more than
  // 64 bits is typed as floating point, so 8e3 is reported as 8000.0.
  const Case cases[] = {
      {"challenge", R"({"type":"challenge","nonce":"bm9uY2U="})", Challenge{"bm9uY2U="}, ""},
      {"tag after the field", R"({"nonce":"n","type":"challenge"})", Challenge{"n"}, ""},
      {"tag between fields", R"({"session_id":"s","type":"start_rpc_worker","port":50052})",
       StartRpcWorker{"s", 50052}, ""},
      {"unknown key ignored twice", R"({"type":"challenge","extra":{"a":[1,{"b":null}]},"nonce":"n","extra":null})",
       Challenge{"n"}, ""},
      {"unknown keys ahead of the tag", R"({"x":[1.5e3,"y"],"nonce":"n","x":true,"type":"challenge"})",
       Challenge{"n"}, ""},
      {"registered", R"({"type":"registered","node_name":"node-7"})", Registered{"node-7"}, ""},
      {"registration rejected", R"({"type":"registration_rejected","reason":"bad signature"})",
       RegistrationRejected{"bad signature"}, ""},
      {"inference request without endpoint",
       R"({"type":"inference_request","job_id":"j","model":"m","request_json":"{\"model\":\"m\"}","stream":true})",
       InferenceRequest{"j", "m", R"({"model":"m"})", true, std::nullopt}, ""},
      {"inference request endpoint null",
       R"({"type":"inference_request","job_id":"j","model":"m","request_json":"{}","stream":false,"endpoint":null})",
       InferenceRequest{"j", "m", "{}", false, std::nullopt}, ""},
      {"inference request endpoint",
       R"({"type":"inference_request","endpoint":"embeddings","job_id":"j","model":"m","request_json":"","stream":false})",
       InferenceRequest{"j", "m", "", false, "embeddings"}, ""},
      {"cancel job", R"({"type":"cancel_job","job_id":""})", CancelJob{""}, ""},
      {"port bounds", R"({"type":"start_rpc_worker","session_id":"s","port":65535})", StartRpcWorker{"s", 65535}, ""},
      {"port zero", R"({"type":"start_rpc_worker","session_id":"s","port":0})", StartRpcWorker{"s", 0}, ""},
      {"distributed serve",
       R"({"type":"start_distributed_serve","session_id":"s","model_path":"C:\\m.gguf","model_id":"m",)"
       R"("rpc_endpoints":["10.0.0.2:50052","10.0.0.3:50052"],"port":8081,"extra_args":[]})",
       StartDistributedServe{"s", "C:\\m.gguf", "m", {"10.0.0.2:50052", "10.0.0.3:50052"}, 8081, {}}, ""},
      {"stop distributed", R"({"type":"stop_distributed","session_id":"*"})", StopDistributed{"*"}, ""},
      {"escaped key and tag", R"({"\u0074ype":"cancel\u005fjob","job\u005fid":"\u00e9"})", CancelJob{"\xc3\xa9"}, ""},
      {"trailing CR LF", "{\"type\":\"cancel_job\",\"job_id\":\"j\"}\r\n", CancelJob{"j"}, ""},
      {"whitespace everywhere", " \t{ \"type\" : \"cancel_job\" ,\n\"job_id\" : \"j\" }\n", CancelJob{"j"}, ""},
      {"nesting one below the limit", with_nested_extra(126), CancelJob{"j"}, ""},

      {"empty text", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"null", "null", std::nullopt,
       "invalid type: null, expected internally tagged enum CoordinatorMessage at line 1 column 4"},
      {"string", R"( "challenge")", std::nullopt,
       "invalid type: string \"challenge\", expected internally tagged enum CoordinatorMessage at line 1 column 12"},
      {"number", "42", std::nullopt,
       "invalid type: integer `42`, expected internally tagged enum CoordinatorMessage at line 1 column 2"},
      {"not a value", "<html>", std::nullopt, "expected value at line 1 column 1"},
      {"misspelt literal", "tru", std::nullopt, "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal inside", "trux", std::nullopt, "expected ident at line 1 column 4"},
      {"capitalised tag", R"({"type":"Challenge","nonce":"n"})", std::nullopt,
       std::string("unknown variant `Challenge`, expected ") + kTagList + " at line 1 column 19"},
      {"tag not a string", R"({"type":5})", std::nullopt,
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"tag a sequence, not read into", R"({"type":[1,,)", std::nullopt,
       "invalid type: sequence, expected variant identifier at line 1 column 8"},
      {"tag a map", R"({"type": {})", std::nullopt, "invalid type: map, expected variant identifier at line 1 column 9"},
      {"tag null", R"({"type":null})", std::nullopt, "invalid type: null, expected variant identifier at line 1 column 12"},
      {"tag missing", R"({"nonce":"n"})", std::nullopt, "missing field `type` at line 1 column 13"},
      {"empty object", "{}", std::nullopt, "missing field `type` at line 1 column 2"},
      {"two tags", R"({"type":"challenge","type":"challenge","nonce":"n"})", std::nullopt,
       "duplicate field `type` at line 1 column 26"},
      {"missing field", R"({"type":"cancel_job"})", std::nullopt, "missing field `job_id`"},
      {"missing fields in declaration order", R"({"type":"start_rpc_worker","port":1})", std::nullopt,
       "missing field `session_id`"},
      {"missing later field", R"({"type":"start_rpc_worker","session_id":"s"})", std::nullopt,
       "missing field `port`"},
      {"missing field before trailing text", R"({"type":"cancel_job"} x)", std::nullopt, "missing field `job_id`"},
      {"duplicate field", R"({"type":"cancel_job","job_id":"a","job_id":"b"})", std::nullopt,
       "duplicate field `job_id`"},
      {"duplicate field before its bad value", R"({"type":"cancel_job","job_id":"a","job_id":5})", std::nullopt,
       "duplicate field `job_id`"},
      {"duplicate field ahead of the tag", R"({"job_id":"a","job_id":"b","type":"cancel_job"})", std::nullopt,
       "duplicate field `job_id`"},
      {"endpoint a number",
       R"({"type":"inference_request","job_id":"j","model":"m","request_json":"{}","stream":true,"endpoint":5})",
       std::nullopt, "invalid type: integer `5`, expected a string"},
      {"port above range", R"({"type":"start_rpc_worker","session_id":"s","port":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {"port negative", R"({"type":"start_rpc_worker","session_id":"s","port":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u16"},
      {"port with fraction", R"({"type":"start_rpc_worker","session_id":"s","port":8080.0})", std::nullopt,
       "invalid type: floating point `8080.0`, expected u16"},
      {"port with exponent", R"({"type":"start_rpc_worker","session_id":"s","port":8e3})", std::nullopt,
       "invalid type: floating point `8000.0`, expected u16"},
      {"port minus zero", R"({"type":"start_rpc_worker","session_id":"s","port":-0})", std::nullopt,
       "invalid type: floating point `-0.0`, expected u16"},
      {"port beyond 64 bits", R"({"type":"start_rpc_worker","session_id":"s","port":18446744073709551616})",
       std::nullopt, "invalid type: floating point `1.8446744073709552e+19`, expected u16"},
      {"port quoted", R"({"type":"start_rpc_worker","session_id":"s","port":"8080"})", std::nullopt,
       "invalid type: string \"8080\", expected u16"},
      {"stream a number",
       R"({"type":"inference_request","job_id":"j","model":"m","request_json":"{}","stream":1})",
       std::nullopt, "invalid type: integer `1`, expected a boolean"},
      {"stream quoted",
       R"({"type":"inference_request","job_id":"j","model":"m","request_json":"{}","stream":"true"})",
       std::nullopt, "invalid type: string \"true\", expected a boolean"},
      {"request_json an object",
       R"({"type":"inference_request","job_id":"j","model":"m","request_json":{"model":"m"},"stream":true})",
       std::nullopt, "invalid type: map, expected a string"},
      {"text field an array", R"({"type":"challenge","nonce":["n"]})", std::nullopt,
       "invalid type: sequence, expected a string"},
      {"text field null", R"({"type":"challenge","nonce":null})", std::nullopt,
       "invalid type: null, expected a string"},
      {"list element not a string",
       R"({"type":"start_distributed_serve","session_id":"s","model_path":"p","model_id":"m","rpc_endpoints":["a",5,null],"port":1,"extra_args":[]})",
       std::nullopt, "invalid type: integer `5`, expected a string"},
      {"list a string",
       R"({"type":"start_distributed_serve","session_id":"s","model_path":"p","model_id":"m","rpc_endpoints":[],"port":1,"extra_args":"--x"})",
       std::nullopt, "invalid type: string \"--x\", expected a sequence"},
      {"first bad value in document order", R"({"type":"start_rpc_worker","port":"x","session_id":5})", std::nullopt,
       "invalid type: string \"x\", expected u16"},
      {"first bad value ahead of the tag", R"({"port":"x","session_id":5,"type":"start_rpc_worker"})", std::nullopt,
       "invalid type: string \"x\", expected u16"},
      {"syntax error after a bad value", R"({"type":"challenge","nonce":5,"x":[1,})", std::nullopt,
       "expected value at line 1 column 38"},
      {"syntax error inside an ignored member", R"({"type":"challenge","nonce":"n","x":{"a" 1}})", std::nullopt,
       "expected `:` at line 1 column 42"},
      {"tag error before the syntax error", R"({"type":"nope","nonce":)", std::nullopt,
       std::string("unknown variant `nope`, expected ") + kTagList + " at line 1 column 14"},
      {"trailing text", R"({"type":"cancel_job","job_id":"j"}x)", std::nullopt,
       "trailing characters at line 1 column 35"},
      {"second message", R"({"type":"cancel_job","job_id":"j"} {})", std::nullopt,
       "trailing characters at line 1 column 36"},
      {"trailing comma", R"({"type":"cancel_job","job_id":"j",})", std::nullopt, "trailing comma at line 1 column 35"},
      {"nesting at the limit in an ignored member", with_nested_extra(127), std::nullopt,
       "recursion limit exceeded at line 1 column 169"},
      {"ill-formed utf-8 in a field", "{\"type\":\"challenge\",\"nonce\":\"\xc3(\"}", std::nullopt,
       "invalid unicode code point at line 1 column 30"},
      {"ill-formed utf-8 in a key", "{\"\xff\":1,\"type\":\"challenge\",\"nonce\":\"n\"}", std::nullopt,
       "invalid unicode code point at line 1 column 3"},
      {"ill-formed utf-8 between tokens", "{\"type\":\"cancel_job\",\"job_id\":\"j\"}\xef\xbb", std::nullopt,
       "trailing characters at line 1 column 35"},
      {"error on a later line", "{\n  \"type\": \"challenge\",\n  \"nonce\": 5 x\n}", std::nullopt,
       "expected `,` or `}` at line 3 column 14"},
  };
  // Each row is checked on its own, and SCOPED_TRACE names the failing one.
  for (const Case& c : cases) check(c);
}

// Every element after the tag is required, including the optional endpoint. Lengths count only the
// elements after the tag: ["start_rpc_worker","s"] reports length 1 where 2 are expected. Too many
// elements reports the count actually read. A mistyped element beats a short length. Extra
// elements are still parsed, so the syntax error in ["cancel_job","j",[1,]] beats the length
// error. An empty array reports a missing `type`, as an empty object does.
TEST(CoordinatorMessageTest, ArrayForm) {
  const Case cases[] = {
      {"cancel job", R"(["cancel_job","j1"])", CancelJob{"j1"}, ""},
      {"inference request with null endpoint", R"(["inference_request","j","m","{}",true,null])",
       InferenceRequest{"j", "m", "{}", true, std::nullopt}, ""},
      {"inference request with endpoint", R"(["inference_request","j","m","{}",false,"embeddings"])",
       InferenceRequest{"j", "m", "{}", false, "embeddings"}, ""},
      {"distributed serve", R"(["start_distributed_serve","s","p","m",["h:1"],9000,["-c","4096"]])",
       StartDistributedServe{"s", "p", "m", {"h:1"}, 9000, {"-c", "4096"}}, ""},

      {"empty array", "[]", std::nullopt, "missing field `type` at line 1 column 2"},
      {"tag alone", R"(["cancel_job"])", std::nullopt,
       "invalid length 0, expected struct variant CoordinatorMessage::CancelJob with 1 element"},
      {"one too many", R"(["cancel_job","j","k"])", std::nullopt, "invalid length 2, expected 1 element in sequence"},
      {"too few of two", R"(["start_rpc_worker","s"])", std::nullopt,
       "invalid length 1, expected struct variant CoordinatorMessage::StartRpcWorker with 2 elements"},
      {"too many of two", R"(["start_rpc_worker","s",1,2,3])", std::nullopt,
       "invalid length 4, expected 2 elements in sequence"},
      {"endpoint required by position", R"(["inference_request","j","m","{}",true])", std::nullopt,
       "invalid length 4, expected struct variant CoordinatorMessage::InferenceRequest with 5 elements"},
      {"bad element before missing ones", R"(["start_rpc_worker",1])", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {"bad element by position", R"(["start_rpc_worker","s",70000])", std::nullopt,
       "invalid value: integer `70000`, expected u16"},
      {"extra elements are checked", R"(["cancel_job","j",[1,]])", std::nullopt, "trailing comma at line 1 column 22"},
      {"tag not a string", R"([0,"j"])", std::nullopt,
       "invalid type: integer `0`, expected variant identifier at line 1 column 2"},
      {"unknown tag", R"(["cancel"])", std::nullopt,
       std::string("unknown variant `cancel`, expected ") + kTagList + " at line 1 column 9"},
      {"open array", "[", std::nullopt, "EOF while parsing a list at line 1 column 1"},
      {"open after tag", R"(["cancel_job","j")", std::nullopt, "EOF while parsing a list at line 1 column 17"},
      {"leading comma", "[,]", std::nullopt, "expected value at line 1 column 2"},
  };
  for (const Case& c : cases) check(c);
}

// read_coordinator_message works on a caller's json::Reader. It returns no value on failure and
// leaves the error, with a separate line and column, on the reader.
TEST(CoordinatorMessageTest, PositionsLieInTheFrame) {
  const std::string frame = "{\"type\":\"challenge\",\n\"nonce\":\"n\"\n}  \n  x";
  json::Reader reader(frame);
  ASSERT_FALSE(read_coordinator_message(reader).has_value());
  const json::ReadError& e = reader.error();
  EXPECT_EQ(e.message, "trailing characters");
  // Each LF starts a new line counted from 1, and columns are the 1-based byte of the offending
  // character. The fourth line is "  x", so x sits at column 3.
  EXPECT_EQ(e.line, 4u);
  EXPECT_EQ(e.column, 3u);
}

TEST(CoordinatorMessageTest, DebugText) {
  struct DebugCase {
    const char* name;
    CoordinatorMessage message;
    std::string expected;
  } cases[] = {
      {"challenge", Challenge{"abc"}, R"(Challenge { nonce: "abc" })"},
      {"inference request", InferenceRequest{"j", "m", R"({"a":"b\c"})", true, "embeddings"},
       R"(InferenceRequest { job_id: "j", model: "m", request_json: "{\"a\":\"b\\c\"}", stream: true, endpoint: Some("embeddings") })"},
      {"absent endpoint", InferenceRequest{"", "", "", false, std::nullopt},
       R"(InferenceRequest { job_id: "", model: "", request_json: "", stream: false, endpoint: None })"},
      {"distributed serve", StartDistributedServe{"s", "p", "m", {"h:1", "h:2"}, 8080, {}},
       R"(StartDistributedServe { session_id: "s", model_path: "p", model_id: "m", rpc_endpoints: ["h:1", "h:2"], port: 8080, extra_args: [] })"},
      {"rpc worker", StartRpcWorker{"s", 0}, R"(StartRpcWorker { session_id: "s", port: 0 })"},
      {"plain escapes", RegistrationRejected{"tab\tcr\rlf\nnul\0quote\"bs\\apos'"s},
       R"(RegistrationRejected { reason: "tab\tcr\rlf\nnul\0quote\"bs\\apos'" })"},
      {"controls", Registered{"\x01\x1b\x7f\xc2\x85"}, R"(Registered { node_name: "\u{1}\u{1b}\u{7f}\u{85}" })"},
      // e + U+0301 combining acute, U+FE0F variation selector, U+200D zero-width joiner.
      {"combining marks", Registered{"e\xcc\x81\xef\xb8\x8f\xe2\x80\x8d"},
       R"(Registered { node_name: "e\u{301}\u{fe0f}\u{200d}" })"},
      // U+00A0 no-break space, U+200B zero-width space, U+2028 line separator, U+E000
      // private use, U+0378 unassigned, U+FEFF byte order mark.
      {"unprintable", Registered{"\xc2\xa0\xe2\x80\x8b\xe2\x80\xa8\xee\x80\x80\xcd\xb8\xef\xbb\xbf"},
       R"(Registered { node_name: "\u{a0}\u{200b}\u{2028}\u{e000}\u{378}\u{feff}" })"},
      {"printable non-ascii as is", StopDistributed{"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 "},
       "StopDistributed { session_id: \"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80 \" }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_coordinator_message(c.message), c.expected);
  }
}

TEST(CoordinatorMessageTest, DebugTextOfAParsedFrame) {
  const Result<CoordinatorMessage> r = parse_coordinator_message(R"({"type":"registered","node_name":"a\u0000b"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(describe_coordinator_message(*r), R"(Registered { node_name: "a\0b" })");
}

}  // namespace
}  // namespace velloc::node
