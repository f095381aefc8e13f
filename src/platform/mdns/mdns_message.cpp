#include "platform/mdns/mdns_message.h"

#include <arpa/inet.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/text.h"

namespace quorbel::platform::mdns {

namespace {

// The question's class with its top bit set: "send the answer straight to me" (RFC 6762 5.4).
constexpr std::uint16_t kUnicastResponse = 0x8000;
constexpr std::uint32_t kTimeToLive = 120;

struct packetFree {
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
struct rdfFree {
  void operator()(ldns_rdf* rdf) const { ldns_rdf_deep_free(rdf); }
};
using Packet = std::unique_ptr<ldns_pkt, packetFree>;
using Rdf = std::unique_ptr<ldns_rdf, rdfFree>;

// A name in presentation form, lower case, with its final dot: how names are compared here.
std::string nameText(const ldns_rdf* name) {
  char* text = ldns_rdf2str(name);
  if (text == nullptr) return {};
  std::string kept = AsciiLower(text);
  free(text);
  return kept;
}

// A domain name from one label of any bytes (an instance name may hold spaces and dots) and a
// name in presentation form after it.
Rdf nameOf(std::string_view label, const std::string& rest) {
  if (label.empty() || label.size() > 63) return nullptr;
  std::vector<std::uint8_t> wire;
  wire.push_back(static_cast<std::uint8_t>(label.size()));
  wire.insert(wire.end(), label.begin(), label.end());
  wire.push_back(0);
  Rdf first(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, wire.size(), wire.data()));
  Rdf second(ldns_dname_new_frm_str(rest.c_str()));
  if (!first || !second || ldns_dname_cat(first.get(), second.get()) != LDNS_STATUS_OK) {
    return nullptr;
  }
  return first;
}

// The first label of a name as its bytes.
std::optional<std::string> firstLabel(const ldns_rdf* name) {
  Rdf label(ldns_dname_label(name, 0));
  if (!label || ldns_rdf_size(label.get()) < 1) return std::nullopt;
  const std::uint8_t* data = ldns_rdf_data(label.get());
  const std::size_t length = data[0];
  if (length + 1 > ldns_rdf_size(label.get())) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(data + 1), length);
}

// A character string of TXT or a label, as its bytes.
std::string stringOf(const ldns_rdf* rdf) {
  const std::uint8_t* data = ldns_rdf_data(rdf);
  const std::size_t size = ldns_rdf_size(rdf);
  if (size == 0) return {};
  const std::size_t length = std::min<std::size_t>(data[0], size - 1);
  return std::string(reinterpret_cast<const char*>(data + 1), length);
}

std::optional<std::string> addressOf(const ldns_rr* record) {
  const ldns_rdf* rdf = ldns_rr_rdf(record, 0);
  if (rdf == nullptr) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const int family = ldns_rr_get_type(record) == LDNS_RR_TYPE_A ? AF_INET : AF_INET6;
  const std::size_t expected = family == AF_INET ? 4 : 16;
  if (ldns_rdf_size(rdf) != expected) return std::nullopt;
  if (inet_ntop(family, ldns_rdf_data(rdf), text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

Result<Packet> decode(std::span<const std::uint8_t> message) {
  if (message.empty() || message.size() > kMaxMessage) {
    return Fail(fmt::format("mdns: a message of {} bytes", message.size()));
  }
  ldns_pkt* packet = nullptr;
  const ldns_status status = ldns_wire2pkt(&packet, message.data(), message.size());
  if (status != LDNS_STATUS_OK) {
    return Fail(fmt::format("mdns: unreadable message: {}", ldns_get_errorstr_by_id(status)));
  }
  return Packet(packet);
}

Result<std::vector<std::uint8_t>> encode(const ldns_pkt* packet) {
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, packet, &size) != LDNS_STATUS_OK || wire == nullptr) {
    return Fail("mdns: could not write a message");
  }
  std::vector<std::uint8_t> bytes(wire, wire + size);
  free(wire);
  if (bytes.size() > kMaxMessage) return Fail("mdns: the message is too long");
  return bytes;
}

// A record of `type` for `owner`, its data pushed by the caller; the packet takes it.
ldns_rr* newRecord(const ldns_rdf* owner, ldns_rr_type type, std::uint16_t rrClass) {
  ldns_rr* record = ldns_rr_new();
  ldns_rr_set_owner(record, ldns_rdf_clone(owner));
  ldns_rr_set_type(record, type);
  ldns_rr_set_class(record, static_cast<ldns_rr_class>(rrClass));
  ldns_rr_set_ttl(record, kTimeToLive);
  return record;
}

void each(const ldns_rr_list* list, const std::function<void(const ldns_rr*)>& visit) {
  if (list == nullptr) return;
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) visit(ldns_rr_list_rr(list, i));
}

}  // namespace

std::string ServiceName(std::string_view service) {
  return AsciiLower(fmt::format("{}.local.", service));
}

Result<std::vector<std::uint8_t>> BrowseQuery(const std::vector<std::string>& services,
                                              std::uint16_t id) {
  Packet packet(ldns_pkt_new());
  if (!packet) return Fail("mdns: out of memory");
  ldns_pkt_set_id(packet.get(), id);
  for (const std::string& service : services) {
    Rdf name(ldns_dname_new_frm_str(ServiceName(service).c_str()));
    if (!name) return Fail(fmt::format("mdns: not a service name: \"{}\"", service));
    ldns_rr* question = ldns_rr_new();
    ldns_rr_set_owner(question, name.release());
    ldns_rr_set_type(question, LDNS_RR_TYPE_PTR);
    ldns_rr_set_class(question, static_cast<ldns_rr_class>(LDNS_RR_CLASS_IN | kUnicastResponse));
    ldns_rr_set_question(question, true);
    ldns_pkt_push_rr(packet.get(), LDNS_SECTION_QUESTION, question);
  }
  return encode(packet.get());
}

Result<std::vector<ServiceInstance>> ReadAnswer(std::span<const std::uint8_t> message,
                                                const std::vector<std::string>& services) {
  auto packet = decode(message);
  if (!packet) return Fail(packet.error());
  if (!ldns_pkt_qr(packet->get())) return std::vector<ServiceInstance>{};

  struct service {
    std::string host;
    std::uint16_t port = 0;
  };
  std::map<std::string, service> targets;                           // by instance name
  std::map<std::string, std::map<std::string, std::string>> texts;  // by instance name
  std::map<std::string, std::vector<std::string>> addresses;        // by host name
  std::vector<std::pair<std::string, const ldns_rdf*>> pointers;    // service, instance name
  const auto index = [&](const ldns_rr* record) {
    const std::string owner = nameText(ldns_rr_owner(record));
    switch (ldns_rr_get_type(record)) {
      case LDNS_RR_TYPE_PTR:
        for (const std::string& asked : services) {
          if (owner == ServiceName(asked) && ldns_rr_rdf(record, 0) != nullptr) {
            pointers.emplace_back(asked, ldns_rr_rdf(record, 0));
          }
        }
        break;
      case LDNS_RR_TYPE_SRV:
        if (ldns_rr_rd_count(record) == 4) {
          targets[owner] = {nameText(ldns_rr_rdf(record, 3)),
                            ldns_rdf2native_int16(ldns_rr_rdf(record, 2))};
        }
        break;
      case LDNS_RR_TYPE_TXT: {
        auto& entries = texts[owner];
        for (std::size_t i = 0; i < ldns_rr_rd_count(record); ++i) {
          if (entries.size() >= kMaxTextEntries) break;
          std::string entry = stringOf(ldns_rr_rdf(record, i)).substr(0, kMaxText);
          const std::size_t equals = entry.find('=');
          std::string key = AsciiLower(entry.substr(0, equals));
          if (key.empty() || !IsUtf8(entry)) continue;
          entries.emplace(std::move(key),
                          equals == std::string::npos ? "" : entry.substr(equals + 1));
        }
        break;
      }
      case LDNS_RR_TYPE_A:
      case LDNS_RR_TYPE_AAAA:
        if (auto address = addressOf(record)) {
          auto& known = addresses[owner];
          if (known.size() < 4 && std::find(known.begin(), known.end(), *address) == known.end()) {
            known.push_back(*address);
          }
        }
        break;
      default:
        break;
    }
  };
  each(ldns_pkt_answer(packet->get()), index);
  each(ldns_pkt_additional(packet->get()), index);

  std::vector<ServiceInstance> found;
  for (const auto& [asked, name] : pointers) {
    if (found.size() >= kMaxInstances) break;
    const std::string full = nameText(name);
    auto label = firstLabel(name);
    // The instance must be one of the asked service's, its name text a person can read.
    if (!label || !IsUtf8(*label) || !full.ends_with("." + ServiceName(asked))) continue;
    ServiceInstance instance;
    instance.service = asked;
    instance.instance = std::move(*label);
    if (const auto target = targets.find(full); target != targets.end()) {
      instance.host = target->second.host;
      instance.port = target->second.port;
      if (const auto known = addresses.find(instance.host); known != addresses.end()) {
        instance.addresses = known->second;
      }
    }
    if (const auto text = texts.find(full); text != texts.end()) instance.text = text->second;
    if (instance.host.ends_with('.')) instance.host.pop_back();
    const bool seen = std::any_of(found.begin(), found.end(), [&](const ServiceInstance& other) {
      return other.service == instance.service && other.instance == instance.instance;
    });
    if (!seen) found.push_back(std::move(instance));
  }
  return found;
}

Result<std::vector<std::string>> QuestionsOf(std::span<const std::uint8_t> message,
                                             std::uint16_t& id) {
  auto packet = decode(message);
  if (!packet) return Fail(packet.error());
  id = ldns_pkt_id(packet->get());
  std::vector<std::string> names;
  if (ldns_pkt_qr(packet->get())) return names;
  each(ldns_pkt_question(packet->get()),
       [&](const ldns_rr* question) { names.push_back(nameText(ldns_rr_owner(question))); });
  return names;
}

Result<std::vector<std::uint8_t>> Announcement(std::span<const ServiceInstance> instances,
                                               std::uint16_t id) {
  Packet packet(ldns_pkt_new());
  if (!packet) return Fail("mdns: out of memory");
  ldns_pkt_set_id(packet.get(), id);
  ldns_pkt_set_qr(packet.get(), true);
  ldns_pkt_set_aa(packet.get(), true);
  for (const ServiceInstance& instance : instances) {
    const std::string service = ServiceName(instance.service);
    Rdf serviceName(ldns_dname_new_frm_str(service.c_str()));
    Rdf instanceName = nameOf(instance.instance, service);
    Rdf host(ldns_dname_new_frm_str(fmt::format("{}.", instance.host).c_str()));
    if (!serviceName || !instanceName || !host) {
      return Fail(fmt::format("mdns: not an instance name: \"{}\"", instance.instance));
    }
    ldns_rr* pointer = newRecord(serviceName.get(), LDNS_RR_TYPE_PTR, LDNS_RR_CLASS_IN);
    ldns_rr_push_rdf(pointer, ldns_rdf_clone(instanceName.get()));
    ldns_pkt_push_rr(packet.get(), LDNS_SECTION_ANSWER, pointer);

    ldns_rr* target = newRecord(instanceName.get(), LDNS_RR_TYPE_SRV, LDNS_RR_CLASS_IN);
    ldns_rr_push_rdf(target, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
    ldns_rr_push_rdf(target, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, 0));
    ldns_rr_push_rdf(target, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, instance.port));
    ldns_rr_push_rdf(target, ldns_rdf_clone(host.get()));
    ldns_pkt_push_rr(packet.get(), LDNS_SECTION_ADDITIONAL, target);

    ldns_rr* text = newRecord(instanceName.get(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN);
    for (const auto& [key, value] : instance.text) {
      const std::string entry = fmt::format("{}={}", key, value).substr(0, kMaxText);
      std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(entry.size())};
      bytes.insert(bytes.end(), entry.begin(), entry.end());
      ldns_rr_push_rdf(text, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, bytes.size(), bytes.data()));
    }
    ldns_pkt_push_rr(packet.get(), LDNS_SECTION_ADDITIONAL, text);

    for (const std::string& address : instance.addresses) {
      const bool v6 = address.find(':') != std::string::npos;
      Rdf data(ldns_rdf_new_frm_str(v6 ? LDNS_RDF_TYPE_AAAA : LDNS_RDF_TYPE_A, address.c_str()));
      if (!data) return Fail(fmt::format("mdns: not an address: \"{}\"", address));
      ldns_rr* record =
          newRecord(host.get(), v6 ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN);
      ldns_rr_push_rdf(record, data.release());
      ldns_pkt_push_rr(packet.get(), LDNS_SECTION_ADDITIONAL, record);
    }
  }
  return encode(packet.get());
}

}  // namespace quorbel::platform::mdns
