// The ICMP extension parser: every structure of the table is put behind the
// quote of an ICMPv4 and an ICMPv6 error, as a raw socket delivers it and as
// a ping socket's error queue does, and each of the four must tell the
// same; then the layouts and lengths around the structure.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/icmp_extension.h"
#include "platform/linux/reply_match.h"
#include "platform/linux/reply_match6.h"
#include "packets.h"

namespace {

// Builds ICMP errors byte by byte and compares what the extension parser reads from them with
// expectations written by hand. The builders nest: field bytes go into objects, objects into a
// checksummed structure, and parse_four sets that structure behind a quote in four forms, whose
// results check_four compares with one expected value. The table from structure_cases feeds both
// layout tests, while the later tests vary lengths, message types, the IPv4 total length and null
// pointers. A checksum has to be taken after the last edit, so a case that alters a finished
// structure calls summed, unless a wrong sum is its point.
typedef std::vector<uint8_t> bytes;

// The two must be different vectors: inserting a vector's own range into itself is undefined.
void append(bytes *to, const bytes &more) { to->insert(to->end(), more.begin(), more.end()); }

// Shifts put the high byte first whatever the host's byte order, so 0x1234 gives 0x12, 0x34.
bytes be16_of(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

bytes be32_of(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The length in front counts the 4 header bytes as well as the body: one label entry of 4 bytes
// gives 8, an empty body gives 4.
bytes object(uint8_t class_num, uint8_t c_type, const bytes &body) {
  bytes o = be16_of(static_cast<uint16_t>(4 + body.size()));
  o.push_back(class_num);
  o.push_back(c_type);
  append(&o, body);
  return o;
}

// A structure of version 2 with its checksum right.
bytes structure(const std::vector<bytes> &objects, uint8_t version = 2) {
  // The version sits in the high four bits, so 2 gives 0x20. The two checksum bytes must be zero
  // while the sum is taken.
  bytes s = {static_cast<uint8_t>(version << 4), 0, 0, 0};
  for (const bytes &o : objects) append(&s, o);
  // Summed after the objects are appended, since the checksum covers them too.
  uint16_t sum = internet_checksum(s.data(), s.size());
  s[2] = static_cast<uint8_t>(sum >> 8);
  s[3] = static_cast<uint8_t>(sum);
  return s;
}

// The structure's checksum made right again after an edit.
bytes summed(bytes s) {
  // The old checksum has to go first, or it would be counted into the new one.
  s[2] = s[3] = 0;
  uint16_t sum = internet_checksum(s.data(), s.size());
  s[2] = static_cast<uint8_t>(sum >> 8);
  s[3] = static_cast<uint8_t>(sum);
  return s;
}

// Packs one label stack entry: 20 bits of label, 3 of tc, the bottom-of-stack bit, 8 of ttl.
// entry(24001, 0, 1, 1) is 0x05dc1101. Nothing is masked, so a ttl above 255 would spill into the
// s bit.
uint32_t entry(uint32_t label, uint32_t tc, uint32_t s, uint32_t ttl) {
  return label << 12 | tc << 9 | s << 8 | ttl;
}

// Entries go in as given, top of the stack first. The s bit is not set here; the caller puts it
// into the entry it wants as the bottom.
bytes mpls(const std::vector<uint32_t> &entries) {
  bytes body;
  for (uint32_t e : entries) append(&body, be32_of(e));
  return object(1, 1, body);
}

// Two bytes of family (1 for IPv4), two zero bytes, then the address: 8 bytes in all.
bytes ipv4_sub_object(const char *dotted) {
  bytes b = {0, 1, 0, 0};
  uint32_t a = address(dotted);
  // The address is copied as it lies in memory, without be32_of. incoming_west takes its expected
  // bytes the same way, so the two must change together.
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&a);
  b.insert(b.end(), p, p + 4);
  return b;
}

// Family 2 and 16 address bytes, 20 in all. Inside this function the parameter hides the address()
// helper.
bytes ipv6_sub_object(const uint8_t address[16]) {
  bytes b = {0, 2, 0, 0};
  b.insert(b.end(), address, address + 16);
  return b;
}

// The name sub-object: its length octet (given, or what fits the name padded
// to a multiple of 4), the name, NULs.
bytes name_sub_object(const std::string &name, int length = -1) {
  // The length octet counts itself: "west" needs 5 bytes and is padded to 8, a name of 63 bytes
  // fills 64 exactly. A negative length asks for this rounding.
  size_t size = length >= 0 ? static_cast<size_t>(length) : (name.size() + 1 + 3) / 4 * 4;
  // The buffer has room for the whole name even when the length given is smaller, so a false
  // length octet cannot make the copy below run over.
  bytes b(size > name.size() + 1 ? size : name.size() + 1, 0);
  b[0] = static_cast<uint8_t>(size);
  for (size_t i = 0; i < name.size(); ++i) b[1 + i] = static_cast<uint8_t>(name[i]);
  return b;
}

// The role takes the top two bits and the field flags the low ones: role 2 with all four fields is
// 0x8f. A role above 3 would lose bits in the cast.
uint8_t c_type(int role, int fields) { return static_cast<uint8_t>(role << 6 | fields); }

const uint8_t v6_address[16] = {0xfd, 0, 0, 0x77, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// The body is ifIndex, address, name, MTU, in that order: with "west" 4 + 8 + 8 + 4 = 24 bytes, so
// an object of 28. The values are repeated in incoming_west, which has to follow a change here.
bytes full_interface(int role = interface_role_incoming, const std::string &name = "west") {
  bytes body = be32_of(2);
  append(&body, ipv4_sub_object("10.77.1.2"));
  append(&body, name_sub_object(name));
  append(&body, be32_of(1500));
  // 0x0f sets all four field flags, matching the four parts appended above.
  return object(2, c_type(role, 0x0f), body);
}

// What a structure should give: labels in order; the interface, if any.
struct expected {
  std::vector<uint32_t> labels;
  bool interface;
  int role;
  // The flags also choose what check compares: a value below whose flag is not set may stand at 0
  // or empty and is not looked at.
  int fields;
  uint32_t ifindex;
  int family;
  // The raw address in memory order, 4 or 16 bytes, zeros included.
  std::string address_bytes;
  std::string name;
  uint32_t mtu;
};

// With no labels and no interface, check demands that the parser returned false and left both out
// of its result.
expected none() { return {{}, false, 0, 0, 0, 0, "", "", 0}; }
expected labels(std::vector<uint32_t> l) { return {l, false, 0, 0, 0, 0, "", "", 0}; }
// The expectation for full_interface() with its default arguments, alone or together with the
// labels given.
expected incoming_west(std::vector<uint32_t> l = {}) {
  uint32_t a = address("10.77.1.2");
  return {l, true, interface_role_incoming, 0x0f, 2, 4,
          std::string(reinterpret_cast<const char *>(&a), 4), "west", 1500};
}

// The result is examined even when nothing was found, so the parser has to leave label_count at 0
// and has_interface false rather than leave them unset.
void check(const expected &want, bool found, const icmp_extension &got) {
  EXPECT_EQ(found, !want.labels.empty() || want.interface);
  // ASSERT leaves check at once, so the loop below does not index labels by a count that failed to
  // match. The caller still goes on to its next form or case.
  ASSERT_EQ(got.label_count, want.labels.size());
  for (size_t i = 0; i < want.labels.size(); ++i) EXPECT_EQ(got.labels[i], want.labels[i]) << i;
  ASSERT_EQ(got.has_interface, want.interface);
  if (!want.interface) return;
  EXPECT_EQ(got.interface_role, want.role);
  EXPECT_EQ(got.interface_fields, want.fields);
  if (want.fields & interface_has_ifindex) {
    EXPECT_EQ(got.ifindex, want.ifindex);
  }
  if (want.fields & interface_has_mtu) {
    EXPECT_EQ(got.mtu, want.mtu);
  }
  if (want.fields & interface_has_address) {
    // The family is given as 4 or 6 here, not as the 1 or 2 that stands in the packet.
    EXPECT_EQ(got.address_family, want.family);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.address), want.family == 4 ? 4 : 16),
              want.address_bytes);
  }
  if (want.fields & interface_has_name) {
    // Reads up to a NUL, so the parser must end the name with one, also when it has the full 63
    // bytes.
    EXPECT_EQ(std::string(got.name), want.name);
  }
}

// ---- the four forms of one error with a structure behind its quote ------

enum layout { new_layout, old_layout };

// Headers without options or extension headers; parse_four cuts the same sizes off for the ping
// forms.
const size_t ipv4_header = 20, ipv6_header = 40;

// The original datagram field: the quoted IP header and echo request,
// padded with zeros to quote_size.
bytes quote_of(size_t ip_header, size_t quote_size) {
  bytes q(ip_header + 8, 0);
  // Version 4 with a header of five 32-bit words, or version 6. The other header bytes stay zero.
  q[0] = ip_header == ipv4_header ? 0x45 : 0x60;
  q[ip_header] = static_cast<uint8_t>(ip_header == ipv4_header ? int(icmp_type_echo_request)
                                                               : int(icmp6_type_echo_request));
  // The quote grows but is not cut: a quote_size below 28 bytes for IPv4 or 48 for IPv6 gives
  // those sizes.
  if (q.size() < quote_size) q.resize(quote_size, 0);
  return q;
}

// An ICMP error message (either family: the length's byte and unit differ)
// with quote_size bytes of original datagram, then the bytes given.
bytes error_message(bool v6, uint8_t type, uint8_t length_field, size_t quote_size,
                    const bytes &after) {
  bytes m = {type, 0, 0, 0, 0, 0, 0, 0};
  // ICMPv4 has the length in byte 5, in units of 4 bytes; ICMPv6 in byte 4, in units of 8. The
  // value is written as given, so a test can claim a length the message does not have.
  m[v6 ? 4 : 5] = length_field;
  append(&m, quote_of(v6 ? ipv6_header : ipv4_header, quote_size));
  append(&m, after);
  uint16_t sum = internet_checksum(m.data(), m.size());
  m[2] = static_cast<uint8_t>(sum >> 8);
  m[3] = static_cast<uint8_t>(sum);
  return m;
}

bytes ipv4_packet_of(const bytes &icmp) {
  bytes p(20, 0);
  p[0] = 0x45;
  // The total length, high byte first. An error of 8 + 128 + 12 bytes gives 168. The header's own
  // checksum stays zero.
  p[2] = static_cast<uint8_t>((20 + icmp.size()) >> 8);
  p[3] = static_cast<uint8_t>(20 + icmp.size());
  p[9] = IPPROTO_ICMP;
  append(&p, icmp);
  return p;
}

// What Linux reports on a ping socket (ee_rfc4884.len): the quote's length
// less the IP header it cut off, when the quote is at least 128 bytes and
// a structure's header fits behind it; else 0.
size_t kernel_quote_length(size_t quote, size_t ip_header, size_t payload_size) {
  // Length 0, as in the old layout, ends here too, before the subtraction below could wrap below
  // zero.
  if (quote < 128 || quote < ip_header) return 0;
  // For IPv4 a quote of 128 leaves 108 bytes. With a 12-byte structure the payload is 120 and 112
  // fits, so 108 is reported; with two bytes of structure it is 110 and the result is 0.
  if (quote - ip_header + 4 > payload_size) return 0;
  return quote - ip_header;
}

// The raw forms are at index v6 and the ping forms at 2 + v6. form_names follows the same order.
struct four_results {
  bool found[4];
  icmp_extension got[4];
};

const char *form_names[4] = {"raw IPv4", "raw IPv6", "ping IPv4", "ping IPv6"};

// Each form's bytes end right before an unreadable page.
four_results parse_four(layout how, size_t quote_size, const bytes &after, uint8_t type4 = 11,
                        uint8_t type6 = 3) {
  four_results r;
  // Filled with a nonzero pattern so that a member the parser forgets to set shows up in check
  // instead of passing as zero. This needs icmp_extension to stay plain data.
  memset(&r, 0x5a, sizeof r);
  for (int v6 = 0; v6 < 2; ++v6) {
    size_t unit = v6 ? 8 : 4;
    // 128 bytes are 32 units for IPv4 and 16 for IPv6. quote_size should be a multiple of 8, or
    // the division drops a remainder and the length points before the structure.
    const uint8_t length_field = static_cast<uint8_t>(how == new_layout ? quote_size / unit : 0);
    bytes m = error_message(v6, v6 ? type6 : type4, length_field, quote_size, after);
    if (v6) {
      r.found[1] = icmp6_extension_of_message(at_page_end(m.data(), m.size()), m.size(), &r.got[1]);
    } else {
      bytes p = ipv4_packet_of(m);
      r.found[0] = icmp_extension_of_packet(at_page_end(p.data(), p.size()), p.size(), &r.got[0]);
    }
    size_t ip_header = v6 ? ipv6_header : ipv4_header;
    // The ping form starts at the quoted echo request: the 8 bytes of the error's own ICMP header
    // and the quoted IP header are left out.
    bytes payload(m.begin() + 8 + static_cast<long>(ip_header), m.end());
    // The old layout has length 0, so 0 is reported and the parser has to find the structure
    // without help.
    size_t reported = kernel_quote_length(length_field * unit, ip_header, payload.size());
    r.found[2 + v6] = icmp_extension_of_quote(at_page_end(payload.data(), payload.size()),
                                              payload.size(), reported, v6, v6 ? type6 : type4,
                                              &r.got[2 + v6]);
  }
  return r;
}

void check_four(const expected &want, const four_results &r) {
  for (int form = 0; form < 4; ++form) {
    SCOPED_TRACE(form_names[form]);
    check(want, r.found[form], r.got[form]);
  }
}

struct structure_case {
  const char *what;
  bytes extension;
  expected want;
};

std::vector<structure_case> structure_cases() {
  // top has the bottom-of-stack bit clear and bottom has it set, so they form a proper stack in
  // that order.
  const uint32_t top = entry(16005, 5, 0, 1), bottom = entry(24001, 0, 1, 1);
  std::vector<uint32_t> twenty;
  // The bottom-of-stack bit is on the twentieth entry alone, which is past the 16 that are kept.
  // The expected result therefore ends without a bottom entry.
  for (uint32_t i = 0; i < 20; ++i) twenty.push_back(entry(100 + i, 0, i == 19, 64));
  std::vector<uint32_t> first_sixteen(twenty.begin(), twenty.begin() + 16);
  bytes corrupted = structure({mpls({bottom})});
  // Bytes 0 to 3 are the structure's header and 4 to 7 the object's, so this changes the object's
  // c-type. The sum is deliberately not made right again.
  corrupted[7] ^= 0x01;
  bytes no_sum = structure({mpls({bottom})});
  no_sum[2] = no_sum[3] = 0;
  bytes long_object = structure({mpls({bottom})});
  // Byte 5 is the low byte of the first object's length. It goes from 8 to 12, while 8 bytes are
  // left after the header.
  long_object[5] += 4; // the object's length past the structure
  long_object = summed(long_object);
  bytes tiny_object = structure({object(9, 9, {})});
  tiny_object[5] = 3;
  // Summed again so that the checksum holds and the object's length is what has to be turned down.
  tiny_object = summed(tiny_object);
  bytes zero_object = structure({object(9, 9, {}), mpls({bottom})});
  // A reader that stepped ahead by this length alone would stay on the same object forever. The
  // good label stack behind it must not be reported either.
  zero_object[5] = 0;
  zero_object = summed(zero_object);
  // The size is passed because the address holds zero bytes, at which a plain C string would end.
  std::string a6(reinterpret_cast<const char *>(v6_address), 16);
  std::string name63(63, 'n');
  bytes name_past_object = name_sub_object("eth0", 12); // 12 claimed, 8 there
  // Cutting the bytes leaves the length octet at 12. object() then counts the 8 that remain, so
  // the object itself is well formed and the name alone runs past it.
  name_past_object.resize(8);
  return {
      {"one label", structure({mpls({bottom})}), labels({bottom})},
      {"a stack in stack order", structure({mpls({top, entry(300, 7, 0, 254), bottom})}),
       labels({top, entry(300, 7, 0, 254), bottom})},
      {"a stack longer than the room keeps its top", structure({mpls(twenty)}),
       labels(first_sixteen)},
      {"an interface with every field", structure({full_interface()}), incoming_west()},
      {"labels and an interface", structure({mpls({top, bottom}), full_interface()}),
       incoming_west({top, bottom})},
      {"an interface before labels", structure({full_interface(), mpls({bottom})}),
       incoming_west({bottom})},
      {"an outgoing interface by IPv6 address alone",
       structure({object(2, c_type(interface_role_outgoing, interface_has_address),
                         ipv6_sub_object(v6_address))}),
       {{}, true, interface_role_outgoing, interface_has_address, 0, 6, a6, "", 0}},
      {"a sub-IP component by ifIndex and MTU",
       structure({object(2, c_type(interface_role_sub_ip, interface_has_ifindex | interface_has_mtu),
                         [] { bytes b = be32_of(0xfffffff0u); append(&b, be32_of(9000)); return b; }())}),
       {{}, true, interface_role_sub_ip, interface_has_ifindex | interface_has_mtu, 0xfffffff0u, 0,
        "", "", 9000}},
      {"a next hop by name, 63 bytes, the most there is",
       structure({object(2, c_type(interface_role_next_hop, interface_has_name),
                         name_sub_object(name63, 64))}),
       {{}, true, interface_role_next_hop, interface_has_name, 0, 0, "", name63, 0}},
      {"a name of bytes that are not UTF-8 is kept as it came",
       structure({object(2, c_type(0, interface_has_name), name_sub_object("\xff\xfe" "a\x01"))}),
       {{}, true, 0, interface_has_name, 0, 0, "", "\xff\xfe" "a\x01", 0}},
      {"an interface without any field",
       structure({object(2, c_type(interface_role_outgoing, 0), {})}),
       {{}, true, interface_role_outgoing, 0, 0, 0, "", "", 0}},
      {"the first interface of two", structure({full_interface(), full_interface(2, "east")}),
       incoming_west()},
      {"the first label stack of two", structure({mpls({top}), mpls({bottom})}), labels({top})},
      {"an object of another class is passed over",
       structure({object(3, 2, be32_of(7)), mpls({bottom})}), labels({bottom})},
      {"labels of another c-type are not labels", structure({object(1, 2, be32_of(bottom))}), none()},
      {"only objects of other classes", structure({object(3, 1, be32_of(7)), object(200, 0, {})}),
       none()},
      {"no object", structure({}), none()},
      {"a wrong checksum keeps nothing", corrupted, none()},
      {"a checksum left zero keeps nothing", no_sum, none()},
      {"version 1 keeps nothing", structure({mpls({bottom})}, 1), none()},
      {"an object past the structure keeps nothing", long_object, none()},
      {"an object shorter than its header keeps nothing", tiny_object, none()},
      {"an object of length 0 keeps nothing", zero_object, none()},
      {"bytes after the last object keep nothing", structure({mpls({bottom}), bytes{0, 0}}),
       none()},
      {"a name longer than its object drops the interface alone",
       structure({mpls({bottom}), object(2, c_type(0, interface_has_name), name_past_object)}),
       labels({bottom})},
      {"a name longer than 63 bytes drops the interface",
       structure({object(2, c_type(0, interface_has_name), name_sub_object(std::string(67, 'x'), 68))}),
       none()},
      {"a name length of zero drops the interface",
       structure({object(2, c_type(0, interface_has_name), {0, 0, 0, 0})}), none()},
      {"fields that do not fill the object drop the interface",
       structure({object(2, c_type(0, interface_has_ifindex), [] { bytes b = be32_of(2); append(&b, be32_of(0)); return b; }()),
                  mpls({bottom})}),
       labels({bottom})},
      {"an MTU cut short drops the interface",
       structure({object(2, c_type(0, interface_has_mtu), {0, 0, 5})}), none()},
      {"an address of an unknown family drops the interface",
       structure({object(2, c_type(0, interface_has_address), {0, 3, 0, 0, 1, 2, 3, 4})}), none()},
      {"an IPv6 address cut short drops the interface",
       structure({object(2, c_type(0, interface_has_address), {0, 2, 0, 0, 1, 2, 3, 4})}), none()},
      {"a label entry cut short drops the stack alone",
       structure({object(1, 1, {0, 0, 1, 1, 0, 0}), full_interface()}), incoming_west()},
      {"an empty label stack is none", structure({object(1, 1, {})}), none()},
  };
}

TEST(IcmpExtension, EveryStructureTellsTheSameInEveryForm) {
  for (const structure_case &c : structure_cases()) {
    SCOPED_TRACE(c.what);
    check_four(c.want, parse_four(new_layout, 128, c.extension));
    // The structure is also decoded by itself, with no message around it. got starts unset, so the
    // check relies on the decoder filling it in.
    icmp_extension got;
    bool found = decode_icmp_extension(at_page_end(c.extension.data(), c.extension.size()),
                                       c.extension.size(), &got);
    check(c.want, found, got);
  }
}

TEST(IcmpExtension, TheOldLayoutCountsOnlyWithAValidStructure) {
  const uint32_t bottom = entry(24001, 0, 1, 1);
  // Length 0, a 128-byte quote, then the structure.
  check_four(incoming_west({bottom}),
             parse_four(old_layout, 128, structure({mpls({bottom}), full_interface()})));
  for (const structure_case &c : structure_cases()) {
    SCOPED_TRACE(c.what);
    // The same table with the length field at 0: the expectations do not change, since the
    // structure still starts at byte 128 of the quote field.
    check_four(c.want, parse_four(old_layout, 128, c.extension));
  }
  // Quote bytes past 128 that are no structure: nothing, whatever they are.
  bytes junk(64, 0x20);
  check_four(none(), parse_four(old_layout, 128, junk));
  bytes zeros(64, 0);
  check_four(none(), parse_four(old_layout, 128, zeros));
}

TEST(IcmpExtension, TheQuoteLengthsAroundTheStructure) {
  const uint32_t bottom = entry(24001, 0, 1, 1);
  // 12 bytes: the structure's header, the object's header and one entry.
  const bytes labels_only = structure({mpls({bottom})});
  struct length_case {
    const char *what;
    size_t quote_size; // the original datagram field, a multiple of 8
    bytes after;
    expected want;
  } cases[] = {
      {"a quote longer than 128 bytes", 136, labels_only, labels({bottom})},
      {"a long quote", 512, labels_only, labels({bottom})},
      {"a length below 128 bytes is none", 64, labels_only, none()},
      {"an error without anything after its quote", 128, {}, none()},
      {"a structure cut to its first two bytes", 128, bytes(labels_only.begin(), labels_only.begin() + 2),
       none()},
      {"a structure cut inside its object", 128, bytes(labels_only.begin(), labels_only.end() - 1),
       none()},
  };
  for (const length_case &c : cases) {
    SCOPED_TRACE(c.what);
    check_four(c.want, parse_four(new_layout, c.quote_size, c.after));
  }
  // A length past the message's end is none, as the kernel takes it on a
  // ping socket: only the old layout is tried then, which a structure after
  // a quote of 136 is not.  Nothing is read past the end.
  for (int v6 = 0; v6 < 2; ++v6) {
    // At 128 the structure lies where the old layout looks for it. At 136 that place holds 8 zero
    // bytes of quote padding, which are no version 2 header.
    for (size_t quote : {128, 136}) {
      SCOPED_TRACE(std::string(v6 ? "IPv6, quote " : "IPv4, quote ") + std::to_string(quote));
      const expected want = quote == 128 ? labels({bottom}) : none();
      // 255 claims 1020 bytes for IPv4 and 2040 for IPv6, while the longest message here has 156.
      bytes m = error_message(v6, v6 ? 3 : 11, 255, quote, labels_only);
      icmp_extension got;
      bool found;
      if (v6) {
        found = icmp6_extension_of_message(at_page_end(m.data(), m.size()), m.size(), &got);
      } else {
        bytes p = ipv4_packet_of(m);
        found = icmp_extension_of_packet(at_page_end(p.data(), p.size()), p.size(), &got);
      }
      check(want, found, got);
      bytes payload(m.begin() + 8 + (v6 ? 40 : 20), m.end());
      // 0 is what kernel_quote_length gives for such a length, since the structure's header would
      // not fit into the payload.
      found = icmp_extension_of_quote(at_page_end(payload.data(), payload.size()), payload.size(),
                                      0, v6, v6 ? 3 : 11, &got);
      check(want, found, got);
      // A ping socket told of a quote longer than its payload.
      found = icmp_extension_of_quote(at_page_end(payload.data(), payload.size()), payload.size(),
                                      payload.size() + 8, v6, v6 ? 3 : 11, &got);
      // The parser has to compare the reported length with the payload itself and then fall back
      // to the old layout, as it does for 0.
      check(want, found, got);
    }
  }
}

// Each message has a valid structure and a matching length, so its type is the one thing that can
// turn it away.
TEST(IcmpExtension, OnlyErrorsThatMayCarryOneAreRead) {
  const uint32_t bottom = entry(24001, 0, 1, 1);
  const bytes labels_only = structure({mpls({bottom})});
  // ICMPv4: unreachable, time exceeded, parameter problem (RFC 4884 4).
  for (int type : {3, 11, 12}) {
    SCOPED_TRACE(type);
    // One family's type varies while the other's stays fixed. The results of the fixed family are
    // not looked at here.
    four_results r = parse_four(new_layout, 128, labels_only, static_cast<uint8_t>(type), 1);
    check(labels({bottom}), r.found[0], r.got[0]);
    check(labels({bottom}), r.found[2], r.got[2]);
  }
  // ICMPv6: unreachable and time exceeded; bytes 4 to 7 of a packet too big
  // or a parameter problem are its MTU or pointer.
  for (int type : {1, 3}) {
    four_results r = parse_four(new_layout, 128, labels_only, 11, static_cast<uint8_t>(type));
    check(labels({bottom}), r.found[1], r.got[1]);
    check(labels({bottom}), r.found[3], r.got[3]);
  }
  // Packet too big, parameter problem, and echo reply, which is no error at all.
  for (int type : {2, 4, 129}) {
    SCOPED_TRACE(type);
    four_results r = parse_four(new_layout, 128, labels_only, 11, static_cast<uint8_t>(type));
    check(none(), r.found[1], r.got[1]);
    check(none(), r.found[3], r.got[3]);
  }
  // Echo reply, source quench and redirect. The length is written into byte 5 all the same, though
  // in a redirect that byte is part of the gateway's address.
  for (int type : {0, 4, 5}) {
    SCOPED_TRACE(type);
    four_results r = parse_four(new_layout, 128, labels_only, static_cast<uint8_t>(type), 3);
    check(none(), r.found[0], r.got[0]);
    check(none(), r.found[2], r.got[2]);
  }
}

TEST(IcmpExtension, AnIpv4PacketIsReadToItsTotalLength) {
  const uint32_t bottom = entry(24001, 0, 1, 1);
  // 32 units of 4 bytes are the 128 of the quote.
  bytes m = error_message(false, 11, 32, 128, structure({mpls({bottom})}));
  bytes p = ipv4_packet_of(m);
  icmp_extension got;
  // Bytes past the total length are not the structure's: it would not sum.
  bytes longer = p;
  // The buffer becomes 170 bytes while the header still says 168.
  longer.push_back(0x12);
  longer.push_back(0x34);
  // check takes got by reference and reads it after the call among its arguments has returned, so
  // it sees the filled result whichever argument is evaluated first.
  check(labels({bottom}), icmp_extension_of_packet(longer.data(), longer.size(), &got), got);
  // A packet cut short of its total length is not read.
  check(none(), icmp_extension_of_packet(p.data(), p.size() - 1, &got), got);
  // IP options move the ICMP header.
  bytes with_options(24, 1);
  // Six 32-bit words of header, so the ICMP message starts at byte 24 instead of 20.
  with_options[0] = 0x46;
  with_options[2] = static_cast<uint8_t>((24 + m.size()) >> 8);
  with_options[3] = static_cast<uint8_t>(24 + m.size());
  append(&with_options, m);
  check(labels({bottom}), icmp_extension_of_packet(with_options.data(), with_options.size(), &got),
        got);
}

TEST(IcmpExtension, NullsAreNeverRead) {
  icmp_extension got;
  // The sizes are not zero, so a parser that tested the size alone would go on to read the null
  // pointer.
  EXPECT_FALSE(decode_icmp_extension(nullptr, 100, &got));
  EXPECT_FALSE(icmp_extension_of_packet(nullptr, 100, &got));
  EXPECT_FALSE(icmp6_extension_of_message(nullptr, 100, &got));
  EXPECT_FALSE(icmp_extension_of_quote(nullptr, 100, 108, false, 11, &got));
  const uint8_t some[8] = {};
  // Here the bytes are readable and the place for the result is null; the answer has to be false
  // without a write.
  EXPECT_FALSE(decode_icmp_extension(some, sizeof some, nullptr));
  EXPECT_FALSE(icmp_extension_of_quote(some, sizeof some, 0, false, 11, nullptr));
}

} // namespace
