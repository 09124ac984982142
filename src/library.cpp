// The shared library is linked from the layer archives; the exports live in
// src/api and are kept whole by the link. This file only gives the target a
// source of its own.
