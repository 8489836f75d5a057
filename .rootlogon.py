# PyROOT runs this when started in this folder. ACLiC links a library that it builds inside Python
# against every library the process has loaded, libcppyy.so among them, which the root prompt
# cannot load: so PyROOT gets a build folder of its own and never writes analysis/vostrel_C.so,
# the prompt's.
import os

import ROOT

ROOT.gSystem.SetBuildDir(os.path.join(os.path.dirname(os.path.abspath(__file__)), "build", "aclic", "pyroot"), True)
