// The platform contracts are interfaces; this unit anchors the library until their implementations land.
