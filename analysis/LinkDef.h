// Dictionary of the CMake-built library: what a user calls, and the daughters' type so that a file
// can be read without the dictionary that a call otherwise has the framework write.
#ifdef __ROOTCLING__
#pragma link off all globals;
#pragma link off all classes;
#pragma link off all functions;
#pragma link C++ function vostrel;
#pragma link C++ function fv_shwr_vtx;
#pragma link C++ function match_e;
#pragma link C++ class std::vector<std::vector<int> >+;
#endif
