// The open files of an image drive (image_drive.h): each a file of the
// image behind a handle of the open files' table (open_file.h) and a stream.
// A reader streams the entry's clusters; a writer takes its copy's bytes,
// or whole cluster runs straight from a descriptor (take_from), and commits
// them when it is closed after output_finished() said that the copy is
// complete, with the ending signals held.
#ifndef DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_FILES_H_
#define DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_FILES_H_

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>

#include "platform/posix/fat/fat_image.h"

// What a drive keeps of its open files: how many are open, so that its
// image stays while one is, and whether the one written last closed
// without its commit.
struct ImageFileTally {
  int open = 0;
  bool dropped = false;
};

// A stream that reads entry of image through reader, counted in tally
// until it is closed; host_name is the host name it stands for. Null when
// no stream can be made.
FILE* open_image_reader(ImageFileTally* tally, FatImage* image, const FatEntry& entry,
                        std::unique_ptr<FatReader> reader, std::string host_name);

// A stream that writes a copy through writer, counted in tally until it is
// closed, unbuffered: the writer keeps a part cluster itself. Null when no
// stream can be made.
FILE* open_image_writer(ImageFileTally* tally, FatImage* image,
                        std::unique_ptr<FatWriter> writer);

// The DOS words of now: DOS stamps a file that was given no date with the
// time it is closed, and a directory with the time it is made.
void now_words(uint16_t* date, uint16_t* time);

#endif  // DISKFILL_PLATFORM_POSIX_IMAGE_IMAGE_FILES_H_
