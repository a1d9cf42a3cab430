// PIDController: the PID law over one-dimensional arrays.
#include "pid_law.hpp"

namespace vorn {

int pid_controller_init(PyObject* self, PyObject* args, PyObject* kwds) {
  return pid::init<1>(self, args, kwds);
}

const FunctionDef kPidComputeControl{"compute_control",
                                     "PIDController.compute_control",
                                     &pid::Signatures<1>::compute,
                                     pid::compute_control<1>,
                                     &PIDControllerType,
                                     true};

}  // namespace vorn
