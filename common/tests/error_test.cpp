/*
 * Checks the Error type through its three text forms, the lazy context methods of Result and
 * Status, and the ErrorCode kept from a system error code. Chains are built root first and then
 * wrapped outward with context. So plain() is the outermost text, one_line() joins every link with
 * ": ", and report() lists the causes under the outermost text, numbered only when there are two
 * or more.
 */
#include "common/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velloc {
namespace {

// Builds a chain from outermost to root, the way callers do: root first, then contexts.
Error chain_of(std::vector<std::string> texts) {
  Error e(texts.back());
  // i starts at size-1 and is decremented before the body runs, so contexts go on from the
  // second-last text back to the first; for {A, B, C} the root is C, then B wraps it, then A ends
  // up outermost.
  for (size_t i = texts.size() - 1; i-- > 0;) e.context(texts[i]);
  return e;
}

TEST(ErrorTest, TextForms) {
  std::vector<std::string> eleven;
  std::string eleven_report = "e0\n\nCaused by:";
  for (int i = 0; i < 11; ++i) eleven.push_back("e" + std::to_string(i));
  for (int i = 1; i < 11; ++i) {
    // The ten causes e1 to e10 are numbered 0 to 9, each on its own line after a four-space
    // indent.
    eleven_report += (i - 1 < 10 ? "\n    " : "\n   ") + std::to_string(i - 1) + ": e" + std::to_string(i);
  }
  // In the multi-line cases, later lines of a numbered cause are indented to sit under the text
  // after its "0: " prefix, while a single unnumbered cause keeps the plain four-space indent on
  // every line.
  struct Case {
    const char* name;
    std::vector<std::string> chain;
    std::string one_line;
    std::string report;
  } cases[] = {
      {"single", {"identity file is corrupt (expected 32 bytes)"},
       "identity file is corrupt (expected 32 bytes)", "identity file is corrupt (expected 32 bytes)"},
      {"one cause", {"A", "B"}, "A: B", "A\n\nCaused by:\n    B"},
      {"two causes", {"A", "B", "C"}, "A: B: C", "A\n\nCaused by:\n    0: B\n    1: C"},
      {"eleven", eleven, "e0: e1: e2: e3: e4: e5: e6: e7: e8: e9: e10", eleven_report},
      {"multi-line single cause", {"A", "x\ny"}, "A: x\ny", "A\n\nCaused by:\n    x\n    y"},
      {"multi-line numbered cause", {"A", "x\ny", "z"}, "A: x\ny: z",
       "A\n\nCaused by:\n    0: x\n       y\n    1: z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = chain_of(c.chain);
    EXPECT_EQ(e.plain(), c.chain.front());
    EXPECT_EQ(e.one_line(), c.one_line);
    EXPECT_EQ(e.report(), c.report);
  }
}

TEST(ErrorTest, ContextIsAddedOnFailureOnly) {
  int built = 0;
  auto make = [&] {
    ++built;
    return std::string("reading config node.toml");
  };
  Result<int> five(5);
  // with_context takes a callable rather than a string, so the context text is built only when the
  // result holds an error; built counts how often that happened.
  Result<int> ok = std::move(five).with_context(make);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(built, 0);
  Status failed = Status(Error("denied")).with_context(make);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(built, 1);
  EXPECT_EQ(failed.error().one_line(), "reading config node.toml: denied");
}

TEST(ErrorTest, CodeOfSystemErrorsAndKeptThroughContext) {
  struct Case {
    std::error_code ec;
    ErrorCode code;
  } cases[] = {
      {std::make_error_code(std::errc::operation_canceled), ErrorCode::cancelled},
      {std::make_error_code(std::errc::timed_out), ErrorCode::timed_out},
      {std::make_error_code(std::errc::connection_refused), ErrorCode::unavailable},
#ifndef _WIN32
      // errno values are system codes only on POSIX; Windows' system codes are Win32 ones.
      {std::error_code(ETIMEDOUT, std::system_category()), ErrorCode::timed_out},
      {std::error_code(ECONNREFUSED, std::system_category()), ErrorCode::unavailable},
#endif
      {std::make_error_code(std::errc::invalid_argument), ErrorCode::invalid_input},
      {std::make_error_code(std::errc::permission_denied), ErrorCode::other},
      {std::error_code(), ErrorCode::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ec.message());
    // Two contexts wrap the system error, yet code() still reports the code mapped from the root,
    // and the root's text, last in chain(), is the system message.
    Status failed = Status(Error::from_errc(c.ec)).context("connecting").context("job 7");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(failed.error().chain().back(), c.ec.message());
  }
  Result<int> timed_out = Result<int>(Error(ErrorCode::timed_out, "request timed out")).with_context([] {
    return std::string("relaying");
  });
  EXPECT_TRUE(timed_out.error().is(ErrorCode::timed_out));
  EXPECT_EQ(timed_out.error().one_line(), "relaying: request timed out");
}

}  // namespace
}  // namespace velloc
