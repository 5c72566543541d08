/* A minimal kernel-mode driver for the launcher's tests. It does nothing but count, under its own
   service key, how often it was loaded and unloaded ("LoadCount", "UnloadCount"), so that a test
   can see that the service really ran its code and that a stop really unloaded it. */
#include <ntddk.h>

#define REGISTRY_PATH_CAPACITY 512 /* wide characters; a service key path is far shorter */

static WCHAR registry_path_text[REGISTRY_PATH_CAPACITY];
static UNICODE_STRING registry_path;

/* Adds one to the REG_DWORD `value_name` of the service key; a missing value counts as 0. */
static void CountInServiceKey(PCWSTR value_name) {
  OBJECT_ATTRIBUTES attributes;
  HANDLE key;
  UNICODE_STRING name;
  UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
  PKEY_VALUE_PARTIAL_INFORMATION value = (PKEY_VALUE_PARTIAL_INFORMATION)buffer;
  ULONG length = 0;
  ULONG count = 0;

  InitializeObjectAttributes(&attributes, &registry_path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE, &attributes))) return;
  RtlInitUnicodeString(&name, value_name);
  if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length)) &&
      value->Type == REG_DWORD && value->DataLength == sizeof count) {
    RtlCopyMemory(&count, value->Data, sizeof count);
  }
  ++count;
  ZwSetValueKey(key, &name, 0, REG_DWORD, &count, sizeof count);
  ZwClose(key);
}

static VOID NTAPI SampleDriverUnload(PDRIVER_OBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
  CountInServiceKey(L"UnloadCount");
  DbgPrint("sample_driver: unloaded\n");
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING service_key) {
  /* The unload routine is not given the key path: keep a copy, cut to the buffer. */
  USHORT bytes = service_key->Length;
  if (bytes > sizeof registry_path_text - sizeof(WCHAR)) bytes = sizeof registry_path_text - sizeof(WCHAR);
  RtlCopyMemory(registry_path_text, service_key->Buffer, bytes);
  registry_path_text[bytes / sizeof(WCHAR)] = L'\0';
  RtlInitUnicodeString(&registry_path, registry_path_text);

  driver->DriverUnload = SampleDriverUnload;
  CountInServiceKey(L"LoadCount");
  DbgPrint("sample_driver: loaded\n");
  return STATUS_SUCCESS;
}
