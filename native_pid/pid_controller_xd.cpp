// PIDControllerXd: the PID law over two-dimensional arrays.
#include "pid_law.hpp"

namespace vorn {

int pid_controller_xd_init(PyObject* self, PyObject* args, PyObject* kwds) {
  return pid::init<2>(self, args, kwds);
}

const FunctionDef kPidXdComputeControl{"compute_control",
                                       "PIDControllerXd.compute_control",
                                       &pid::Signatures<2>::compute,
                                       pid::compute_control<2>,
                                       &PIDControllerXdType,
                                       true};

}  // namespace vorn
