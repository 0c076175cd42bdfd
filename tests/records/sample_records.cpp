/*
 * Binds each sample record to a constexpr table of field specs and a named RecordForm. Every
 * read_field and write_field overload then forwards to the shared read_record or write_record,
 * passing that form and the record's address. Each table lists its entries in the record's member
 * order. The helper chosen for a field decides whether its key must appear, may be absent, or
 * falls back to a default function. Unknown keys are refused except where a form passes
 * UnknownKeys::ignore.
 */
#include "records/sample_records.hpp"

#include "records/record_form.hpp"

namespace vlq {

namespace {

constexpr FieldSpec kPair3Fields[] = {
    required_field<&Pair3::a>("a"),
    required_field<&Pair3::b>("b"),
    required_field<&Pair3::c>("c"),
};
constexpr RecordForm kPair3{"Pair3", kPair3Fields};

constexpr FieldSpec kNumbersFields[] = {
    required_field<&Numbers::u8>("u8"),
    required_field<&Numbers::u16>("u16"),
    required_field<&Numbers::u64>("u64"),
    required_field<&Numbers::i64>("i64"),
};
constexpr RecordForm kNumbers{"Numbers", kNumbersFields};

// Passed by address to defaulted_field, so the default comes from a call rather than a stored
// constant; it returns the same value as the member initialiser in Presences.
ClientMode default_mode() {
  return ClientMode::agent;
}
bool default_flag() {
  return false;
}

// Covers each presence kind once. note uses WhenNone::omit so it is left out when empty, while
// limit keeps the plain optional behaviour, which the header describes as writing null.
constexpr FieldSpec kPresencesFields[] = {
    required_field<&Presences::id>("id"),
    optional_field<&Presences::limit>("limit"),
    optional_field<&Presences::note>("note", WhenNone::omit),
    defaulted_field<&Presences::mode, &default_mode>("mode"),
    defaulted_field<&Presences::flag, &default_flag>("flag"),
};
constexpr RecordForm kPresences{"Presences", kPresencesFields};

constexpr FieldSpec kLenientFields[] = {
    required_field<&Lenient::name>("name"),
    required_field<&Lenient::data>("data"),
};
// The only form here given UnknownKeys::ignore, so reading Lenient skips keys outside its table.
constexpr RecordForm kLenient{"Lenient", kLenientFields, UnknownKeys::ignore};

// Outer's members are maps and an optional of the other sample records, so this one form exercises
// nesting.
constexpr FieldSpec kOuterFields[] = {
    required_field<&Outer::keys>("keys"),
    required_field<&Outer::named>("named"),
    optional_field<&Outer::extra>("extra"),
};
constexpr RecordForm kOuter{"Outer", kOuterFields};

constexpr FieldSpec kWithSecretFields[] = {
    required_field<&WithSecret::entry>("entry"),
    required_field<&WithSecret::secret>("secret"),
};
constexpr RecordForm kWithSecret{"WithSecret", kWithSecretFields};

}  // namespace

// Each overload forwards to the shared reader with its own form, and the boolean it returns is the
// reader's result unchanged.
bool read_field(JsonSource& s, Pair3& v) {
  return read_record(s, kPair3, &v);
}
void write_field(JsonWriter& w, const Pair3& v) {
  write_record(w, kPair3, &v);
}
bool read_field(JsonSource& s, Numbers& v) {
  return read_record(s, kNumbers, &v);
}
void write_field(JsonWriter& w, const Numbers& v) {
  write_record(w, kNumbers, &v);
}
bool read_field(JsonSource& s, Presences& v) {
  return read_record(s, kPresences, &v);
}
void write_field(JsonWriter& w, const Presences& v) {
  write_record(w, kPresences, &v);
}
bool read_field(JsonSource& s, Lenient& v) {
  return read_record(s, kLenient, &v);
}
void write_field(JsonWriter& w, const Lenient& v) {
  write_record(w, kLenient, &v);
}
bool read_field(JsonSource& s, Outer& v) {
  return read_record(s, kOuter, &v);
}
void write_field(JsonWriter& w, const Outer& v) {
  write_record(w, kOuter, &v);
}
bool read_field(JsonSource& s, WithSecret& v) {
  return read_record(s, kWithSecret, &v);
}
void write_field(JsonWriter& w, const WithSecret& v) {
  write_record(w, kWithSecret, &v);
}

}  // namespace vlq
