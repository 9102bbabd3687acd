/*
 * Supplies the component lookup, the property answers and the listener bookkeeping that backends
 * share. The Put functions take the room from `io_size`, write the value and put back the bytes
 * used; names and device lists are cut to fit, whereas a stream configuration is refused when
 * short. PropertyListenerList keeps its entries without a lock and passes each matching change to
 * the listener's queue.
 */
#include "platform/audiohw/BackendParts.h"

#include <algorithm>

#include "platform/DispatchQueue.h"

namespace zomirel::platform::audiohw {

namespace {

// The address of this object is the component handle, so there must be exactly one and it must
// live as long as the process.
const ComponentDescription kHalOutputComponent{kUnitTypeOutput, kUnitSubTypeHalOutput, kUnitManufacturerSystem, 0,
                                               0};

bool ScopesMatch(uint32_t a, uint32_t b) { return a == b || a == kScopeGlobal || b == kScopeGlobal; }

}  // namespace

AudioComponent FindHalOutputComponent(AudioComponent after, const ComponentDescription& d) {
  // With a single component, any non-null `after` ends the enumeration.
  if (after != nullptr) return nullptr;
  // A manufacturer of 0 matches any; type and subtype must be equal, and the flags are not looked
  // at.
  const bool match = d.type == kHalOutputComponent.type && d.sub_type == kHalOutputComponent.sub_type &&
                     (d.manufacturer == 0 || d.manufacturer == kHalOutputComponent.manufacturer);
  return match ? &kHalOutputComponent : nullptr;
}

bool IsHalOutputComponent(AudioComponent component) { return component == &kHalOutputComponent; }

Status PutNameProperty(const std::string& name, uint32_t* io_size, void* data) {
  // The count includes the terminator. "USB Mic" needs 8 bytes; with room for 4, "USB " is copied
  // and its last byte overwritten, giving "USB" and success.
  const size_t n = std::min<size_t>(*io_size, name.size() + 1);
  if (n == 0) return kStatusBadPropertySize;
  std::memcpy(data, name.c_str(), n);
  static_cast<char*>(data)[n - 1] = '\0';
  *io_size = static_cast<uint32_t>(n);
  return kStatusOk;
}

Status PutStreamConfiguration(bool present, uint32_t channels, uint32_t* io_size, void* data) {
  // AudioBufferListSize counts zero buffers as one, so an absent direction needs the same room and
  // the write to buffers[0] stays inside it.
  const auto needed = static_cast<uint32_t>(AudioBufferListSize(present ? 1 : 0));
  if (*io_size < needed) return kStatusBadPropertySize;
  auto* list = static_cast<AudioBufferList*>(data);
  list->number_buffers = present ? 1 : 0;
  list->buffers[0] = AudioBuffer{present ? channels : 0, 0, nullptr};
  *io_size = needed;
  return kStatusOk;
}

Status PutDeviceList(const std::vector<ObjectId>& ids, uint32_t* io_size, void* data) {
  // Three ids into 10 bytes: 10 / 4 gives 2, so 8 bytes are written and the call still succeeds.
  const size_t fit = std::min<size_t>(*io_size / sizeof(ObjectId), ids.size());
  if (fit > 0) std::memcpy(data, ids.data(), fit * sizeof(ObjectId));
  *io_size = static_cast<uint32_t>(fit * sizeof(ObjectId));
  return kStatusOk;
}

// Adding the same listener twice makes two entries, each with its own pending flag; Remove takes
// out one per call.
void PropertyListenerList::Add(ObjectId object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                               PropertyListenerBlock block) {
  entries_.push_back(
      Entry{object, address, std::move(queue), std::move(block), std::make_shared<std::atomic<bool>>(false)});
}

bool PropertyListenerList::Remove(ObjectId object, const PropertyAddress& address,
                                  const std::shared_ptr<DispatchQueue>& queue, const PropertyListenerBlock& block) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->object == object && it->address.selector == address.selector && it->address.scope == address.scope &&
        it->address.element == address.element && it->queue == queue && it->block == block) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

void PropertyListenerList::Notify(ObjectId object, uint32_t selector, uint32_t scope) {
  for (const Entry& l : entries_) {
    if (l.object != object || l.address.selector != selector || !ScopesMatch(l.address.scope, scope)) continue;
    // The exchange sets the flag and tells whether it was set already: three changes before the
    // queue runs queue one call.
    if (l.pending->exchange(true)) continue;
    std::vector<PropertyAddress> addresses{PropertyAddress{selector, scope, kElementMain}};
    // The task holds its own references to block and flag, so it outlives the entry. A notice
    // already queued still runs after Remove, and what the block uses must last until then.
    l.queue->Async([block = l.block, pending = l.pending, object, addresses] {
      // Cleared first: a change while the block runs is a new notice.
      pending->store(false);
      (*block)(object, addresses);
    });
  }
}

}  // namespace zomirel::platform::audiohw
