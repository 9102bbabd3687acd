/*
 * Forwards property, listener and component calls to one process-wide backend, and unit calls
 * straight to the unit object. CurrentBackend fills the shared pointer on first use and hands out
 * a copy, so the forwarded call runs outside the lock and keeps its backend alive even if
 * InstallBackend swaps it meanwhile. Several wrappers refuse null pointers before forwarding,
 * which spares the backends those checks. When the configuration yields no backend, an empty one
 * takes its place, so CurrentBackend's callers need no null check.
 */
#include "platform/audiohw/AudioHardware.h"

#include <mutex>
#include <utility>

#include "platform/LogSink.h"
#include "platform/audiohw/AudioBackend.h"
#include "platform/audiohw/AudioBackendConfig.h"

namespace zomirel::platform::audiohw {

namespace {

// Guards the pointer g_backend, not the backend behind it; calls into an installed backend are
// made without this lock.
std::mutex g_backend_mutex;
std::shared_ptr<AudioBackend> g_backend;

// Knows the system object and three of its properties, nothing else. It holds no state, so
// concurrent calls need no locking.
class EmptyBackend final : public AudioBackend {
 public:
  std::string Name() const override { return "none"; }
  // Only the selector counts; scope and element are ignored.
  bool HasProperty(ObjectId object, const PropertyAddress& address) override {
    return object == kSystemObject && IsSystemProperty(address.selector);
  }
  Status IsPropertySettable(ObjectId object, const PropertyAddress& address, bool* settable) override {
    // Tells the two failures apart: kPropertyName on object 1 is an unknown property, while the
    // same query on object 5 is a bad object.
    if (!HasProperty(object, address)) return object == kSystemObject ? kStatusUnknownProperty : kStatusBadObject;
    if (settable) *settable = false;
    return kStatusOk;
  }
  Status GetPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size) override {
    if (!HasProperty(object, address)) return object == kSystemObject ? kStatusUnknownProperty : kStatusBadObject;
    *size = address.selector == kPropertyDevices ? 0 : sizeof(ObjectId);
    return kStatusOk;
  }
  Status GetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* io_size, void* data) override {
    if (!HasProperty(object, address)) return object == kSystemObject ? kStatusUnknownProperty : kStatusBadObject;
    // Answered before the size check below, so an empty list succeeds even with zero room and null
    // data.
    if (address.selector == kPropertyDevices) {
      *io_size = 0;
      return kStatusOk;
    }
    // Both default-device queries need room for one id. They succeed with kObjectUnknown, so
    // callers must look at the id and not just at the status.
    if (*io_size < sizeof(ObjectId)) return kStatusBadPropertySize;
    *static_cast<ObjectId*>(data) = kObjectUnknown;
    *io_size = sizeof(ObjectId);
    return kStatusOk;
  }
  Status SetPropertyData(ObjectId object, const PropertyAddress&, uint32_t, const void*) override {
    return object == kSystemObject ? kStatusIllegalOperation : kStatusBadObject;
  }
  // Accepts the listener and drops it: the answers of this backend cannot change, so no notice
  // ever falls due. For the same reason removal succeeds without looking anything up.
  Status AddPropertyListener(ObjectId object, const PropertyAddress&, std::shared_ptr<DispatchQueue>,
                             PropertyListenerBlock) override {
    return object == kSystemObject ? kStatusOk : kStatusBadObject;
  }
  Status RemovePropertyListener(ObjectId object, const PropertyAddress&, const std::shared_ptr<DispatchQueue>&,
                                const PropertyListenerBlock&) override {
    return object == kSystemObject ? kStatusOk : kStatusBadObject;
  }
  AudioComponent FindNextComponent(AudioComponent, const ComponentDescription&) override { return nullptr; }
  Status NewUnitInstance(AudioComponent, Unit*) override { return kStatusBadParameter; }

 private:
  static bool IsSystemProperty(uint32_t selector) {
    return selector == kPropertyDevices || selector == kPropertyDefaultInputDevice ||
           selector == kPropertyDefaultOutputDevice;
  }
};

}  // namespace

std::shared_ptr<AudioBackend> CreateEmptyBackend() { return std::make_shared<EmptyBackend>(); }

// The swap leaves the former backend in the by-value parameter, which is moved out to the caller.
// Its destructor therefore cannot run under the lock here.
std::shared_ptr<AudioBackend> InstallBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  std::swap(g_backend, backend);
  return backend;
}

// The backend is built while the lock is held, so two threads arriving first cannot build two. The
// mutex is not recursive: code run while constructing a backend must not call CurrentBackend or
// InstallBackend on this thread, or it deadlocks.
std::shared_ptr<AudioBackend> CurrentBackend() {
  std::lock_guard<std::mutex> lock(g_backend_mutex);
  if (!g_backend) {
    std::string source;
    g_backend = CreateConfiguredBackend(&source);
    // The empty backend is installed like any other, so a refused configuration is read once and
    // not again on every call; InstallBackend with null makes the next call read it anew.
    if (!g_backend) g_backend = CreateEmptyBackend();
    PLATFORM_LOGI("audio hardware backend: %s, %s", g_backend->Name().c_str(), source.c_str());
  }
  return g_backend;
}

bool HasProperty(ObjectId object, const PropertyAddress& address) {
  return CurrentBackend()->HasProperty(object, address);
}

Status IsPropertySettable(ObjectId object, const PropertyAddress& address, bool* settable) {
  return CurrentBackend()->IsPropertySettable(object, address, settable);
}

Status GetPropertyDataSize(ObjectId object, const PropertyAddress& address, uint32_t* size) {
  if (!size) return kStatusBadParameter;
  return CurrentBackend()->GetPropertyDataSize(object, address, size);
}

Status GetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t* io_size, void* data) {
  // Null data is allowed when the room is zero, and a backend must not write through it then.
  if (!io_size || (!data && *io_size > 0)) return kStatusBadParameter;
  return CurrentBackend()->GetPropertyData(object, address, io_size, data);
}

Status SetPropertyData(ObjectId object, const PropertyAddress& address, uint32_t size, const void* data) {
  if (!data && size > 0) return kStatusBadParameter;
  return CurrentBackend()->SetPropertyData(object, address, size, data);
}

Status AddPropertyListener(ObjectId object, const PropertyAddress& address, std::shared_ptr<DispatchQueue> queue,
                           PropertyListenerBlock block) {
  // Also refuses a block holding an empty function: it would only throw later, when the queue
  // calls it.
  if (!queue || !block || !*block) return kStatusBadParameter;
  return CurrentBackend()->AddPropertyListener(object, address, std::move(queue), std::move(block));
}

Status RemovePropertyListener(ObjectId object, const PropertyAddress& address,
                              const std::shared_ptr<DispatchQueue>& queue, const PropertyListenerBlock& block) {
  // No test for an empty function here, as the block serves only as an identity to compare.
  if (!queue || !block) return kStatusBadParameter;
  return CurrentBackend()->RemovePropertyListener(object, address, queue, block);
}

AudioComponent FindNextComponent(AudioComponent after, const ComponentDescription& description) {
  return CurrentBackend()->FindNextComponent(after, description);
}

Status NewUnitInstance(AudioComponent component, Unit* out) {
  if (!component || !out) return kStatusBadParameter;
  return CurrentBackend()->NewUnitInstance(component, out);
}

Status DisposeUnit(Unit unit) {
  if (!unit) return kStatusUnitInvalidUnit;
  // The virtual destructor runs the backend's own unit type. The handle dangles afterwards, and
  // the null checks in the calls below cannot detect that, so the caller must drop it.
  delete unit;
  return kStatusOk;
}

// Like the unit calls below, this never asks CurrentBackend, so a unit goes on working with its
// own backend after another is installed.
Status UnitSetProperty(Unit unit, uint32_t property, uint32_t scope, uint32_t element, const void* data,
                       uint32_t size) {
  if (!unit) return kStatusUnitInvalidUnit;
  return unit->SetProperty(property, scope, element, data, size);
}

Status UnitInitialize(Unit unit) { return unit ? unit->Initialize() : kStatusUnitInvalidUnit; }
Status UnitUninitialize(Unit unit) { return unit ? unit->Uninitialize() : kStatusUnitInvalidUnit; }
Status UnitStart(Unit unit) { return unit ? unit->Start() : kStatusUnitInvalidUnit; }
Status UnitStop(Unit unit) { return unit ? unit->Stop() : kStatusUnitInvalidUnit; }

Status UnitRender(Unit unit, uint32_t* action_flags, const AudioTimeStamp* time_stamp, uint32_t bus,
                  uint32_t frames, AudioBufferList* io_data) {
  if (!unit) return kStatusUnitInvalidUnit;
  if (!io_data) return kStatusBadParameter;
  return unit->Render(action_flags, time_stamp, bus, frames, io_data);
}

// A backend that does not override this, the empty one included, answers
// kStatusUnsupportedOperation.
Status RescanLoopbackDriver(const LoopbackDriverSpec& spec) { return CurrentBackend()->RescanLoopbackDriver(spec); }

}  // namespace zomirel::platform::audiohw
