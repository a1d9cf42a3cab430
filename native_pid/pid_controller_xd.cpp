// PIDControllerXd: the PID law over two-dimensional arrays.
#include "pid_law.hpp"

namespace vorn {

int pid_controller_xd_init(PyObject* self, PyObject* args, PyObject* kwds) {
  return pid::init<2>(self, args, kwds);
}

const FunctionDef kPidXdComputeControl =
    pid::compute_control_def<2>("PIDControllerXd.compute_control", &PIDControllerXdType);

}  // namespace vorn
