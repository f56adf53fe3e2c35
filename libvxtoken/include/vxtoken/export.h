/*
 * Gives exported declarations default visibility only while VXTOKEN_BUILDING is defined.
 */
#ifndef VXTOKEN_EXPORT_H
#define VXTOKEN_EXPORT_H

#if defined(VXTOKEN_BUILDING)
#define VXTOKEN_EXPORT __attribute__((visibility("default")))
#else
#define VXTOKEN_EXPORT
#endif

#endif
