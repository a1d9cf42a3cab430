// PIDController: the PID law over one-dimensional arrays.
#include "pid_law.hpp"

namespace vorn {

int pid_controller_init(PyObject* self, PyObject* args, PyObject* kwds) {
  return pid::init<1>(self, args, kwds);
}

const FunctionDef kPidComputeControl =
    pid::compute_control_def<1>("PIDController.compute_control", &PIDControllerType);

}  // namespace vorn
