# Unity builds (CMAKE_UNITY_BUILD: the opt-in "unity" preset, and CI's sanitizer tree): each target
# compiles its sources in a few batches, so the Qt, Boost and GoogleTest headers are parsed once per
# batch instead of once per file. Every source joins its target's batches, so no two sources of a
# target may define the same file-local name (anonymous namespaces, static functions, `using`
# declarations of other things), and a macro a source defines is #undef'd at its end, since it
# would reach every later source of the batch. A clash shows as a redefinition or an ambiguous name
# in a Unity/unity_*.cxx file: share one definition from a header where two sources define the
# same thing, else name each for what it is. Configuring with -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 (one
# batch per target) shows them all. dev, ci and users build file by file, where a source that leans
# on a batch-mate's includes fails; CI's sanitizer tree fails on a clash: CI checks both rules.

# A name defined file-locally in two sources need not fail to compile: the inner of two scopes
# silently wins (a constant in an anonymous namespace inside the module's namespace hides one of
# the same name at file level in the next source of the batch). Give such names distinct spellings,
# or share one definition from a header where two sources define the same thing.

# g++ warns about every test class whose fixture lives in an anonymous namespace of an included
# source, as each source of a batch is.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
endif()
