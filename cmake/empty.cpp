// The plug-in module is the whole core library; this file only gives it a source.
