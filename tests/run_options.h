// The options a unit test or a fuzz target hands the program's routines, as
// the option parsing would have filled them, under the names of the option
// words, so that a test reads as the command line it stands for.
#pragma once

#include "qelvo.h"

inline options run_opt;

inline int &aflag = run_opt.aflag;
inline int &cflag = run_opt.cflag;
inline int &fflag = run_opt.fflag;
inline int &hflag = run_opt.hflag;
inline int &jflag = run_opt.jflag;
inline int &lflag = run_opt.lflag;
inline int &overwrite_none = run_opt.overwrite_none;
inline int &overwrite_all = run_opt.overwrite_all;
inline int &force_flag = run_opt.force_flag;
inline int &qflag = run_opt.qflag;
inline int &sflag = run_opt.sflag;
inline int &volflag = run_opt.volflag;
inline int &tflag = run_opt.tflag;
inline int &uflag = run_opt.uflag;
inline int &U_flag = run_opt.U_flag;
inline int &vflag = run_opt.vflag;
inline int &V_flag = run_opt.V_flag;
inline int &zflag = run_opt.zflag;
inline int &K_flag = run_opt.K_flag;
inline int &tesquil_mode = run_opt.tesquil_mode;
inline int &extract_flag = run_opt.extract_flag;
inline int &dflag = run_opt.dflag;
inline char *&wildzipfn = run_opt.wildzipfn;
inline int &process_all_files = run_opt.process_all_files;
inline char **&pfnames = run_opt.pfnames;
inline char **&pxnames = run_opt.pxnames;
inline int &filespecs = run_opt.filespecs;
inline int &xfilespecs = run_opt.xfilespecs;
