// Driver objects and the loader: a driver is a shared object exporting DriverEntry, found
// from its service key's ImagePath, or a driver linked into the program.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "regbackend.h"
#include "platform/machine.h"

using namespace avplat;
using namespace avplat::ntos;
using namespace avplat::ntos::detail;

namespace avplat::ntos::detail {
// Defined with the IRP code. NewRec puts the routine it returns into every MajorFunction slot, so
// a request a driver does not handle is completed with STATUS_INVALID_DEVICE_REQUEST instead of
// jumping through null.
PDRIVER_DISPATCH DefaultDispatch();
}

namespace {

// One loaded driver. The driver holds pointers into this record (its driver object, the extension
// and the name buffers), so a record lives on the heap at a fixed address until its DriverEntry
// fails or UnloadDriver deletes it.
struct DriverRec {
  DRIVER_OBJECT drv{};
  DRIVER_EXTENSION ext{};
  // DriverName and ServiceKeyName point into name and serviceName, so neither string may change
  // after NewRec.
  std::u16string name, serviceName, registryPath;
  std::string service;  // upper-cased key
  // The dlopen handle; null for a driver linked into the program, which therefore has nothing to
  // dlclose.
  void* image = nullptr;
  bool internal = false;  // a platform component's driver: never unloaded
};

// The mutex guards both maps and is not recursive. It is released before DriverEntry or
// DriverUnload runs, so driver code may call back into the loader.
struct DriverState {
  std::mutex mu;
  std::map<std::string, DriverRec*> loaded;  // by upper-cased service name
  std::map<std::string, PDRIVER_INITIALIZE> builtin;
};
DriverState& Ds() {
  static auto* s = new DriverState();
  return *s;
}

void SetUnicode(UNICODE_STRING* us, std::u16string& storage) {
  us->Buffer = (PWSTR)storage.c_str();
  us->Length = (USHORT)(storage.size() * 2);
  us->MaximumLength = (USHORT)(storage.size() * 2 + 2);
}

// Builds a record without entering it in the loaded map; the callers do that. The names keep the
// caller's spelling, and just the lookup key is upper-cased.
DriverRec* NewRec(const std::string& serviceName, bool internal) {
  auto* r = new DriverRec();
  r->service = Upper(serviceName);
  r->internal = internal;
  r->serviceName = ToU16(serviceName);
  r->name = ToU16("\\Driver\\" + serviceName);
  r->registryPath = ToU16("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName);
  r->drv.Type = IO_TYPE_DRIVER;
  r->drv.Size = sizeof(DRIVER_OBJECT);
  r->drv.DriverExtension = &r->ext;
  r->ext.DriverObject = &r->drv;
  SetUnicode(&r->drv.DriverName, r->name);
  SetUnicode(&r->ext.ServiceKeyName, r->serviceName);
  for (auto& f : r->drv.MajorFunction) f = DefaultDispatch();
  return r;
}

// Calls the entry routine without holding the loader's lock. The path structure lives on this
// stack frame, so a driver that wants the registry path later has to copy it.
NTSTATUS RunEntry(DriverRec* r, PDRIVER_INITIALIZE entry) {
  UNICODE_STRING path;
  SetUnicode(&path, r->registryPath);
  r->drv.DriverInit = entry;
  KIRQL before = KeGetCurrentIrql();
  NTSTATUS st = entry(&r->drv, &path);
  if (KeGetCurrentIrql() != before) {
    Report(finding::kIrqlMisuse, "DriverEntry returned at a raised IRQL");
    KeLowerIrql(before);
  }
  // Devices made in DriverEntry are ready once it returns.
  for (PDEVICE_OBJECT d = r->drv.DeviceObject; d; d = d->NextDevice) d->Flags &= ~DO_DEVICE_INITIALIZING;
  return st;
}

std::filesystem::path ProgramFolder() {
  char buf[4096];
  // readlink writes no terminator, so one byte is held back for the zero stored below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path();
}

}  // namespace

namespace avplat::ntos {

// LoadDriver looks here before it reads the registry, so a registered entry wins over an
// ImagePath. A second registration replaces the first, but a driver that is already loaded stays
// as it is.
void RegisterBuiltinDriver(const std::string& serviceName, PDRIVER_INITIALIZE entry) {
  std::lock_guard<std::mutex> g(Ds().mu);
  Ds().builtin[Upper(serviceName)] = entry;
}

std::filesystem::path DriverImagePath(const std::string& imagePath) {
  // "System32\Drivers\PlayUsb.sys", "\SystemRoot\System32\drivers\x.sys" or
  // "C:\WINDOWS\SYSTEM\x.sys": the image is "<driver folder>/<base name>.so".
  std::string base = imagePath;
  // "System32\Drivers\PlayUsb.sys" becomes "PlayUsb.sys" here and "PlayUsb" below, where just the
  // last extension is cut off. The folder scan then ignores case, so a file named playusb.so
  // matches.
  size_t cut = base.find_last_of("\\/");
  if (cut != std::string::npos) base = base.substr(cut + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) base = base.substr(0, dot);
  if (base.empty()) return {};
  std::filesystem::path folder = Settings().driverFolder.empty() ? ProgramFolder() : Settings().driverFolder;
  // With an error code, a folder that cannot be opened yields an empty loop rather than an
  // exception.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string fn = e.path().filename().string();
    if (Upper(fn) == Upper(base + ".so")) return e.path();
  }
  return folder / (base + ".so");
}

// Loading a loaded driver again succeeds and answers the existing object. A new record enters the
// map after DriverEntry has succeeded, so FindDriver cannot see a driver that is still
// initializing. The driver argument may be null.
NTSTATUS LoadDriver(const std::string& serviceName, PDRIVER_OBJECT* driver) {
  CheckIrql(PASSIVE_LEVEL, finding::kPassiveOnly, "driver loading");
  std::string key = Upper(serviceName);
  PDRIVER_INITIALIZE entry = nullptr;
  {
    std::lock_guard<std::mutex> g(Ds().mu);
    auto it = Ds().loaded.find(key);
    if (it != Ds().loaded.end()) {
      if (driver) *driver = &it->second->drv;
      return STATUS_SUCCESS;
    }
    auto b = Ds().builtin.find(key);
    if (b != Ds().builtin.end()) entry = b->second;
  }
  void* image = nullptr;
  if (!entry) {
    std::string svc = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
    auto v = RegistryBackend().GetValue(svc, "ImagePath");
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) {
      // A service without ImagePath loads "System32\Drivers\<service>.sys", as Windows does.
      if (!RegistryBackend().KeyExists(svc)) return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::string imagePath = v ? std::string((const char*)v->data.data(), strnlen((const char*)v->data.data(), v->data.size()))
                              : "System32\\Drivers\\" + serviceName + ".sys";
    std::filesystem::path file = DriverImagePath(imagePath);
    // RTLD_NOW makes an unresolved import fail here rather than in the middle of driver code.
    // RTLD_LOCAL keeps the images apart, as each one exports the same DriverEntry symbol.
    image = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!image) {
      if (auto* m = Machine::Current())
        m->DebugPrint("driver image " + file.string() + " did not load: " + (dlerror() ?: "") + "\n");
      return std::filesystem::exists(file) ? STATUS_INVALID_IMAGE_FORMAT : STATUS_DRIVER_UNABLE_TO_LOAD;
    }
    entry = (PDRIVER_INITIALIZE)dlsym(image, "DriverEntry");
    if (!entry) {
      dlclose(image);
      return STATUS_PROCEDURE_NOT_FOUND;
    }
  }
  DriverRec* r = NewRec(serviceName, false);
  r->image = image;
  NTSTATUS st = RunEntry(r, entry);
  // The device list hangs off the record, so it is checked before the record is deleted.
  if (!NT_SUCCESS(st)) {
    if (r->drv.DeviceObject)
      Report(finding::kDeviceMisuse, "DriverEntry failed but left device objects behind");
    if (image) dlclose(image);
    delete r;
    return st;
  }
  {
    std::lock_guard<std::mutex> g(Ds().mu);
    Ds().loaded[key] = r;
  }
  if (driver) *driver = &r->drv;
  return STATUS_SUCCESS;
}

// The pointer carries no reference: it is good until UnloadDriver deletes the record.
PDRIVER_OBJECT FindDriver(const std::string& serviceName) {
  std::lock_guard<std::mutex> g(Ds().mu);
  auto it = Ds().loaded.find(Upper(serviceName));
  return it == Ds().loaded.end() ? nullptr : &it->second->drv;
}

// Refuses internal drivers, drivers without DriverUnload, and Plug and Play drivers (AddDevice
// set) that still have devices. Other drivers may still own devices, since their DriverUnload is
// expected to delete them.
NTSTATUS UnloadDriver(const std::string& serviceName) {
  DriverRec* r;
  {
    std::lock_guard<std::mutex> g(Ds().mu);
    auto it = Ds().loaded.find(Upper(serviceName));
    if (it == Ds().loaded.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    r = it->second;
    if (r->internal) return STATUS_INVALID_DEVICE_REQUEST;
    // DeviceCount takes the object lock while the loader lock is held. Code holding the object
    // lock must therefore not call into the loader, or the two could deadlock.
    if (r->ext.AddDevice && DeviceCount(&r->drv) > 0) return STATUS_DEVICE_BUSY;
    if (!r->drv.DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    Ds().loaded.erase(it);
  }
  // The record has already left the map, so FindDriver answers null during the unload. The image
  // is closed afterwards because this call runs code inside it.
  r->drv.DriverUnload(&r->drv);
  if (DeviceCount(&r->drv) > 0) Report(finding::kDeviceMisuse, "DriverUnload left device objects behind");
  if (r->image) dlclose(r->image);
  delete r;
  return STATUS_SUCCESS;
}

// Makes a driver object for a platform component. The init routine may be null, and the record is
// registered whatever status it returns.
PDRIVER_OBJECT CreateDriverObject(const std::string& name, PDRIVER_INITIALIZE init) {
  DriverRec* r = NewRec(name, true);
  if (init) RunEntry(r, init);
  std::lock_guard<std::mutex> g(Ds().mu);
  Ds().loaded[Upper(name)] = r;
  return &r->drv;
}

}  // namespace avplat::ntos

namespace avplat::ntos::detail {

void OnDeviceGone(PDRIVER_OBJECT) {}

// Unloads Plug and Play drivers whose last device is gone (as Windows does).
void UnloadIdleDrivers(bool all) {
  // UnloadDriver takes the same lock and erases from the map, so the names are gathered first and
  // the unloading happens after the loop.
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> g(Ds().mu);
    for (auto& [k, r] : Ds().loaded)
      if (!r->internal && (all || r->ext.AddDevice) && r->drv.DriverUnload) names.push_back(k);
  }
  // Even with `all` set, UnloadDriver still turns away a Plug and Play driver that has devices.
  for (auto& n : names)
    if (all || DeviceCount(FindDriver(n)) == 0) UnloadDriver(n);
}

}  // namespace avplat::ntos::detail
