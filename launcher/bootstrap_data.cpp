#include "bootstrap_data.h"

#include "failure.h"

BootstrapData bootstrap_data = {};

StepResult LoadBootstrapData() {
  DWORD error = 0;
  if (!ReadBootstrapData(L"bootstrap.data.bin", bootstrap_data, error)) return {kFailureGeneral, error};
  return kStepSucceeded;
}
