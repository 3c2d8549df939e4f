export { ImportDialog } from './import-dialog';
export { FolderImport } from './folder-import';
export { IntegrityCheck } from './integrity';
export { importApi, uploadArchive, uploadRoute } from './api';
