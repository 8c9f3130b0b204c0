/*
 * Parses one coordinator frame into the CoordinatorMessage variant and renders a message as debug
 * text, driven by a Schema per alternative that gives its debug name, wire tag and fields as
 * member pointers. read_coordinator_message looks at the first token: an object goes to
 * read_object, which holds any members met before "type" and replays them once read_tag has chosen
 * the alternative, while an array goes to read_array, which takes fields by position after the
 * tag. The convert overloads note the first value of the wrong kind in a Refused text and still
 * read on, so a later syntax error is reported ahead of it. All errors are left in the shared
 * Reader; field errors carry no position.
 */
#include "node/src/ws_client/protocol/coordinator_message.h"

#include <fmt/format.h>

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/text.h"

namespace velloc::node {

namespace {

using json::Reader;
using json::Unexpected;
using Step = json::Reader::Step;

// ---- the wire shape of each variant: its name, its tag and its fields in declaration order

template <class S, class M>
struct Field {
  // The JSON key of one field and the member it fills. Both the readers and the debug text walk
  // these in tuple order.
  std::string_view name;
  M S::*member;
};

// Deduces S and M from the member pointer, so each schema can list its fields without naming
// types.
template <class S, class M>
constexpr Field<S, M> field(std::string_view name, M S::*member) {
  return {name, member};
}

// Left undefined, so an alternative without a specialization stops the build wherever it is read
// or described.
template <class S>
struct Schema;

template <>
struct Schema<Challenge> {
  static constexpr std::string_view name = "Challenge", tag = "challenge";
  // The tuple order is the element order of the array form, and also the order in which missing
  // fields are looked for.
  static constexpr auto fields = std::make_tuple(field("nonce", &Challenge::nonce));
};
template <>
struct Schema<Registered> {
  static constexpr std::string_view name = "Registered", tag = "registered";
  static constexpr auto fields = std::make_tuple(field("node_name", &Registered::node_name));
};
template <>
struct Schema<RegistrationRejected> {
  static constexpr std::string_view name = "RegistrationRejected", tag = "registration_rejected";
  static constexpr auto fields = std::make_tuple(field("reason", &RegistrationRejected::reason));
};
template <>
struct Schema<InferenceRequest> {
  static constexpr std::string_view name = "InferenceRequest", tag = "inference_request";
  static constexpr auto fields = std::make_tuple(
      field("job_id", &InferenceRequest::job_id), field("model", &InferenceRequest::model),
      field("request_json", &InferenceRequest::request_json),
      field("stream", &InferenceRequest::stream), field("endpoint", &InferenceRequest::endpoint));
};
template <>
struct Schema<CancelJob> {
  static constexpr std::string_view name = "CancelJob", tag = "cancel_job";
  static constexpr auto fields = std::make_tuple(field("job_id", &CancelJob::job_id));
};
template <>
struct Schema<StartRpcWorker> {
  static constexpr std::string_view name = "StartRpcWorker", tag = "start_rpc_worker";
  static constexpr auto fields = std::make_tuple(field("session_id", &StartRpcWorker::session_id),
                                                 field("port", &StartRpcWorker::port));
};
template <>
struct Schema<StartDistributedServe> {
  static constexpr std::string_view name = "StartDistributedServe", tag = "start_distributed_serve";
  static constexpr auto fields = std::make_tuple(
      field("session_id", &StartDistributedServe::session_id),
      field("model_path", &StartDistributedServe::model_path),
      field("model_id", &StartDistributedServe::model_id),
      field("rpc_endpoints", &StartDistributedServe::rpc_endpoints),
      field("port", &StartDistributedServe::port),
      field("extra_args", &StartDistributedServe::extra_args));
};
template <>
struct Schema<StopDistributed> {
  static constexpr std::string_view name = "StopDistributed", tag = "stop_distributed";
  static constexpr auto fields = std::make_tuple(field("session_id", &StopDistributed::session_id));
};

// Each alternative below must have a Schema, because kTags and with_alternative expand over every
// index.
constexpr size_t kVariants = std::variant_size_v<CoordinatorMessage>;

template <size_t I>
using Alternative = std::variant_alternative_t<I, CoordinatorMessage>;

// Tags stand at their alternative's variant index, so the index read_tag finds can go straight to
// with_alternative; "cancel_job", for example, gives 4.
constexpr auto kTags = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, kVariants>{Schema<Alternative<I>>::tag...};
}(std::make_index_sequence<kVariants>());

// Calls f(std::type_identity<S>{}) with S the alternative numbered `index`.
template <class F>
auto with_alternative(size_t index, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    using R = decltype(f(std::type_identity<Alternative<0>>{}));
    R result{};
    (void)((I == index ? (result = f(std::type_identity<Alternative<I>>{}), true) : false) || ...);
    return result;
  }(std::make_index_sequence<kVariants>());
}

template <class S>
constexpr size_t field_count() {
  // The constexpr tuple is const, and tuple_size needs the plain type.
  return std::tuple_size_v<std::remove_const_t<decltype(Schema<S>::fields)>>;
}

template <class S>
int field_index(std::string_view key) {
  return std::apply(
      [&](const auto&... f) {
        // On a miss i moves on; a hit stops the fold. For StartRpcWorker, "port" gives 1 and "foo"
        // gives -1.
        int i = 0, found = -1;
        (void)((f.name == key ? (found = i, true) : (++i, false)) || ...);
        return found;
      },
      Schema<S>::fields);
}

// ---- conversions of one field value. Each reads the whole value: a syntax error fails the
// read (false); a value of the wrong kind is read to its end and leaves its text in `refused`.

using Refused = std::optional<std::string>;

// Reads the wrong value to its end and keeps its description. This returns false only when that
// read fails.
bool refuse(Reader& r, std::string_view expected, Refused& refused) {
  Unexpected u;
  if (!r.read_unexpected(u)) return false;
  refused = json::invalid_type(u, expected);
  return true;
}

bool convert(Reader& r, std::string& out, Refused& refused) {
  if (r.peek_token() != '"') return refuse(r, "a string", refused);
  out.clear();
  return r.read_string(out);
}

bool convert(Reader& r, bool& out, Refused& refused) {
  const int c = r.peek_token();
  if (c != 't' && c != 'f') return refuse(r, "a boolean", refused);
  return r.read_literal(out);
}

bool convert(Reader& r, uint16_t& out, Refused& refused) {
  const int c = r.peek_token();
  if (c != '-' && !(c >= '0' && c <= '9')) return refuse(r, "u16", refused);
  json::Number n;
  if (!r.read_number(n)) return false;
  // 65535 is stored. A U64 above 0xFFFF, such as 70000, or any kind other than U64 and F64, is a
  // wrong value, and 1.5 (F64) is a wrong type.
  if (n.kind == json::Number::Kind::U64 && n.u64 <= 0xFFFF) {
    out = static_cast<uint16_t>(n.u64);
  } else if (n.kind == json::Number::Kind::F64) {
    refused = json::invalid_type(Unexpected::from(n), "u16");
  } else {
    refused = json::invalid_value(Unexpected::from(n), "u16");
  }
  return true;
}

bool convert(Reader& r, std::optional<std::string>& out, Refused& refused) {
  const int c = r.peek_token();
  // A null clears the optional; the literal is consumed through read_literal with a throwaway
  // bool.
  if (c == 'n') {
    bool ignored;
    out.reset();
    return r.read_literal(ignored);
  }
  if (c != '"') return refuse(r, "a string", refused);
  out.emplace();
  return r.read_string(*out);
}

bool convert(Reader& r, std::vector<std::string>& out, Refused& refused) {
  if (r.peek_token() != '[') return refuse(r, "a sequence", refused);
  if (!r.enter_container()) return false;
  out.clear();
  bool first = true;
  for (;;) {
    switch (r.next_element(first)) {
      case Step::Fail:
        return false;
      case Step::End:
        r.leave_container();
        return true;
      case Step::Item:
        // After the first refused element, the rest are only skipped, so that refusal is kept and
        // the array is still read to its end.
        if (refused) {
          if (!r.skip_value()) return false;
        } else if (r.peek_token() == '"') {
          if (!r.read_string(out.emplace_back())) return false;
        } else if (!refuse(r, "a string", refused)) {
          return false;
        }
    }
  }
}

// Converts only the field at position index. An index past the last field converts nothing and
// returns true, so callers bound it first.
template <class S>
bool convert_field(Reader& r, S& s, size_t index, Refused& refused) {
  return std::apply(
      [&](const auto&... f) {
        size_t i = 0;
        bool ok = true;
        (void)((i++ == index ? (ok = convert(r, s.*(f.member), refused), true) : false) || ...);
        return ok;
      },
      Schema<S>::fields);
}

template <class S, class M>
constexpr bool may_be_missing(const Field<S, M>&) {
  // Only optional-string fields may be absent, for example InferenceRequest's endpoint; a missing
  // optional stays nullopt.
  return std::is_same_v<M, std::optional<std::string>>;
}

// The first field, in declaration order, that was not set and may not be left out.
template <class S>
std::optional<std::string_view> first_missing(const std::array<bool, field_count<S>()>& seen) {
  return std::apply(
      [&](const auto&... f) {
        std::optional<std::string_view> missing;
        size_t i = 0;
        const auto check = [&](const auto& one) {
          // Only the first gap is kept: a StartRpcWorker with only "port" reports session_id.
          if (!missing && !seen[i] && !may_be_missing(one)) missing = one.name;
          ++i;
        };
        (check(f), ...);
        return missing;
      },
      Schema<S>::fields);
}

// ---- the tag

bool read_tag(Reader& r, size_t& index) {
  constexpr std::string_view kExpected = "variant identifier";
  const int c = r.peek_token();
  if (c == '"') {
    std::string scratch;
    std::string_view tag;
    if (!r.read_string(tag, scratch)) return false;
    // On a match, index is left at the tag's variant number.
    for (index = 0; index < kVariants; ++index) {
      if (kTags[index] == tag) return true;
    }
    // Lists every tag in variant order, e.g. "unknown variant `foo`, expected one of `challenge`,
    // `registered`, …".
    std::string message = fmt::format("unknown variant `{}`, expected one of ", tag);
    for (size_t i = 0; i < kVariants; ++i) {
      if (i) message += ", ";
      message += fmt::format("`{}`", kTags[i]);
    }
    return r.fail_here(std::move(message));
  }
  // A container in the tag's place is refused as it stands, without reading into it.
  if (c == '[' || c == '{') {
    Unexpected u;
    u.kind = c == '[' ? Unexpected::Kind::Sequence : Unexpected::Kind::Map;
    return r.fail_here(json::invalid_type(u, kExpected));
  }
  Unexpected u;
  // The scalar is read first so the message can describe it; a syntax error in it fails with the
  // reader's own error.
  if (!r.read_unexpected(u)) return false;
  return r.fail_here(json::invalid_type(u, kExpected));
}

// ---- object form

struct HeldMember {
  std::string key;
  // The offset lets a second Reader return to the value once the variant is known.
  size_t value_offset;  // just after the colon
};

template <class S>
std::optional<CoordinatorMessage> finish_object(Reader& r, const std::vector<HeldMember>& held,
                                                bool first) {
  // first carries the next_member state from read_object, so the members after "type" continue the
  // same object.
  S s;
  std::array<bool, field_count<S>()> seen{};
  Refused refused;
  // Field values are converted in document order as they come, so the first refusal is the
  // one in document order; after it the rest of the text is only checked.
  const auto member = [&](Reader& in, std::string_view key) {
    const int i = field_index<S>(key);
    // Unknown keys, and every member after a refusal, are skipped but still checked for syntax.
    if (i < 0 || refused) return in.skip_value();
    if (seen[i]) {
      refused = fmt::format("duplicate field `{}`", key);
      return in.skip_value();
    }
    seen[i] = true;
    return convert_field(in, s, static_cast<size_t>(i), refused);
  };

  for (const HeldMember& h : held) {
    // These values were checked on the first pass; this pass only converts them.
    Reader again(r.text(), h.value_offset, r.depth());
    if (!member(again, h.key)) {
      // The replay reader carries the error, so it replaces r and the caller finds the error
      // there.
      r = std::move(again);
      return std::nullopt;
    }
  }

  std::string scratch;
  for (;;) {
    const Step step = r.next_member(first);
    if (step == Step::Fail) return std::nullopt;
    if (step == Step::End) break;
    std::string_view key;
    if (!r.read_string(key, scratch)) return std::nullopt;
    // A second "type" is an error even though the first already picked the variant.
    if (key == "type") {
      r.fail_here("duplicate field `type`");
      return std::nullopt;
    }
    if (!r.read_colon() || !member(r, key)) return std::nullopt;
  }
  r.leave_container();

  // The checks run in this order: a refused value before a missing field, then finish for the rest
  // of the text.
  if (refused) {
    r.fail_unpositioned(std::move(*refused));
    return std::nullopt;
  }
  if (const auto missing = first_missing<S>(seen)) {
    r.fail_unpositioned(fmt::format("missing field `{}`", *missing));
    return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return CoordinatorMessage(std::in_place_type<S>, std::move(s));
}

std::optional<CoordinatorMessage> read_object(Reader& r) {
  if (!r.enter_container()) return std::nullopt;
  // Members ahead of the tag wait until the tag says which variant they belong to. Frames
  // normally carry "type" first, and then nothing waits.
  std::vector<HeldMember> held;
  std::string scratch;
  bool first = true;
  for (;;) {
    const Step step = r.next_member(first);
    if (step == Step::Fail) return std::nullopt;
    if (step == Step::End) {
      // An object that ends before any "type", including {}, fails at its closing place.
      r.fail_here("missing field `type`");
      return std::nullopt;
    }
    std::string_view key;
    if (!r.read_string(key, scratch) || !r.read_colon()) return std::nullopt;
    if (key == "type") {
      size_t index = 0;
      if (!read_tag(r, index)) return std::nullopt;
      return with_alternative(index, [&]<class S>(std::type_identity<S>) {
        return finish_object<S>(r, held, first);
      });
    }
    // The key is copied so it outlives this step; the value is skipped now and converted later in
    // finish_object.
    held.push_back(HeldMember{std::string(key), r.offset()});
    if (!r.skip_value()) return std::nullopt;
  }
}

// ---- array form

template <class S>
std::optional<CoordinatorMessage> finish_array(Reader& r, bool first) {
  constexpr size_t kFields = field_count<S>();
  S s;
  Refused refused;
  size_t count = 0;
  for (;;) {
    const Step step = r.next_element(first);
    if (step == Step::Fail) return std::nullopt;
    if (step == Step::End) break;
    // Elements are fields by position after the tag. Once a value is refused or the count passes
    // kFields, elements are only skipped but still counted.
    const bool ok = count < kFields && !refused ? convert_field(r, s, count, refused) : r.skip_value();
    if (!ok) return std::nullopt;
    ++count;
  }
  r.leave_container();

  if (refused) {
    r.fail_unpositioned(std::move(*refused));
    return std::nullopt;
  }
  // The count leaves out the tag: ["start_rpc_worker","s"] gives "invalid length 1, expected
  // struct variant CoordinatorMessage::StartRpcWorker with 2 elements".
  if (count < kFields) {
    r.fail_unpositioned(fmt::format(
        "invalid length {}, expected struct variant CoordinatorMessage::{} with {} element{}", count,
        Schema<S>::name, kFields, kFields == 1 ? "" : "s"));
    return std::nullopt;
  }
  // For ["cancel_job","a","b"], count is 2 and kFields is 1, giving "invalid length 2, expected 1
  // element in sequence".
  if (count > kFields) {
    r.fail_unpositioned(fmt::format("invalid length {}, expected {} element{} in sequence", count,
                                    kFields, kFields == 1 ? "" : "s"));
    return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return CoordinatorMessage(std::in_place_type<S>, std::move(s));
}

std::optional<CoordinatorMessage> read_array(Reader& r) {
  if (!r.enter_container()) return std::nullopt;
  bool first = true;
  const Step step = r.next_element(first);
  if (step == Step::Fail) return std::nullopt;
  // An empty array has no tag to read.
  if (step == Step::End) {
    r.fail_here("missing field `type`");
    return std::nullopt;
  }
  size_t index = 0;
  if (!read_tag(r, index)) return std::nullopt;
  return with_alternative(index, [&]<class S>(std::type_identity<S>) { return finish_array<S>(r, first); });
}

// ---- debug text

void describe(std::string& out, const std::string& v) { out += text::debug_quote(v); }
void describe(std::string& out, bool v) { out += v ? "true" : "false"; }
void describe(std::string& out, uint16_t v) { out += std::to_string(v); }
// Renders as Some("x") or None, with the text quoted as above.
void describe(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  describe(out, *v);
  out += ')';
}
void describe(std::string& out, const std::vector<std::string>& v) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    describe(out, v[i]);
  }
  out += ']';
}

}  // namespace

std::optional<CoordinatorMessage> read_coordinator_message(Reader& reader) {
  // Only the opening token chooses the form; the tag then chooses the alternative.
  switch (reader.peek_token()) {
    case '{': return read_object(reader);
    case '[': return read_array(reader);
    default: break;
  }
  Unexpected u;
  // If the value cannot even be read, the reader's own syntax error is left in place instead.
  if (reader.read_unexpected(u)) {
    reader.fail_here(json::invalid_type(u, "internally tagged enum CoordinatorMessage"));
  }
  return std::nullopt;
}

Result<CoordinatorMessage> parse_coordinator_message(std::string_view text) {
  Reader reader(text);
  std::optional<CoordinatorMessage> message = read_coordinator_message(reader);
  // The reader's error, converted, is the failure result.
  if (!message) return reader.error().to_error();
  return std::move(*message);
}

std::string describe_coordinator_message(const CoordinatorMessage& message) {
  return std::visit(
      [](const auto& m) {
        using S = std::remove_cvref_t<decltype(m)>;
        // Every schema has at least one field, so the output always has the form Name { a: …, b: …
        // }, e.g. StartRpcWorker { session_id: "s", port: 8080 }.
        std::string out(Schema<S>::name);
        out += " { ";
        std::apply(
            [&](const auto&... f) {
              bool first = true;
              const auto one = [&](const auto& field) {
                if (!first) out += ", ";
                first = false;
                out += field.name;
                out += ": ";
                describe(out, m.*(field.member));
              };
              (one(f), ...);
            },
            Schema<S>::fields);
        out += " }";
        return out;
      },
      message);
}

}  // namespace velloc::node
